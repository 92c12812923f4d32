/*
 * Stores the account's choices as a difference from the built-in list, as names added and names
 * removed, so that a change of the built-in list still reaches an account that has amended it.
 */
#include "safety/interactive_commands.hpp"

#include "base/data.hpp"
#include "base/text.hpp"
#include "foundation/file_cache.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"

namespace qorvane::safety {
namespace {

using Names = std::set<std::string>;

Path overrides_path() { return foundation::account_path(foundation::AccountPath::interactive_commands_file); }

Names names_in(const Json& list) {
  const Strings names = list.strings();
  return {names.begin(), names.end()};
}

// A name in both lists ends up off, because removals are applied after additions.
Names read_effective(const Path& path) {
  const Json overrides = foundation::load_private_json(path);
  Names names = default_interactive_commands();
  names.merge(names_in(overrides["add"]));
  for (const auto& name : overrides["remove"].strings()) names.erase(name);
  return names;
}

}  // namespace

const Names& default_interactive_commands() {
  static const Names names = names_in(data_json("safety/command_words.json")["interactive"]);
  return names;
}

Names get_interactive_commands() {
  static foundation::FileCache<Names> cache;
  return *cache.get(overrides_path(), read_effective);
}

void modify_interactive_commands(const std::string& name, bool add) {
  const Json overrides = foundation::load_private_json(overrides_path());
  Names added = names_in(overrides["add"]);
  Names removed = names_in(overrides["remove"]);
  (add ? removed : added).erase(name);
  // Only a departure from the built-in list is written. Adding a built-in name merely clears its
  // removal, and taking off a name that is not built in merely clears its addition.
  if (add != default_interactive_commands().contains(name)) (add ? added : removed).insert(name);
  foundation::save_json_atomic(
      overrides_path(),
      Json::object({{"add", Strings(added.begin(), added.end())}, {"remove", Strings(removed.begin(), removed.end())}}),
      {.mode = 0600});
}

}  // namespace qorvane::safety
