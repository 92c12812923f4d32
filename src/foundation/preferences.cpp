/*
 * Keeps one JSON file of choices per terminal in the account's sessions folder, with a copy in
 * memory. Reads fill the copy on first use; update rereads the file, applies the change, saves it
 * and then replaces the copy. A terminal without a file can be seeded from the most recently
 * changed file of another one. The file paths come from account_path, so an account must be
 * configured first, and the first use binds it.
 */
#include "foundation/preferences.hpp"

#include <dirent.h>

#include "base/locked.hpp"
#include "base/scope.hpp"
#include "foundation/budget_tree.hpp"
#include "foundation/identity.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "foundation/setting_table.hpp"

namespace qorvane::foundation::preferences {
namespace {

constexpr int format_version = 1;
constexpr std::string_view file_suffix = "_preferences.json";
/// Where requests go is chosen in each terminal and never inherited.
constexpr std::string_view seeded_keys[] = {"ui", "mode", "agent", "model", "provider", "auto_routing"};

struct Cache {
  // Empty until the first read, and again after a refresh or reset.
  std::optional<Json> content;
  // What other terminals offer, kept apart from this terminal's own content.
  std::optional<Json> seed;
};

/// Held around every file operation too, so that two threads never lose each other's update.
auto cache() {
  // Recursive because the functions here nest: update_ui_preferences holds the lock while load,
  // set_value and update each take it again.
  static Locked<Cache, std::recursive_mutex> state;
  return state.lock();
}

Json empty_content() { return Json::object({{"version", format_version}}); }

Json read_file(const Path& path) {
  Json content = load_private_json(path);
  // A file without a version is accepted and gets the present one; content of another version is
  // treated as empty.
  if (!content.is_object() || (content.has("version") && content["version"] != format_version)) return empty_content();
  return content.set("version", format_version);
}

// The reference points into the cache, so it holds only while the caller keeps the lock.
const Json& current(Cache& state) {
  if (!state.content) state.content = read_file(preference_path());
  return *state.content;
}

/// The preference files in the sessions folder, found by their names: the folder holds every session's files too.
std::vector<Path> preference_files(const Path& folder) {
  std::vector<Path> files;
  DIR* const entries = opendir(folder.c_str());
  if (!entries) return files;
  const ScopeExit closed([entries] { closedir(entries); });
  while (const dirent* entry = readdir(entries)) {
    if (std::string_view(entry->d_name).ends_with(file_suffix)) files.push_back(folder / entry->d_name);
  }
  return files;
}

Json find_seed() {
  std::vector<std::pair<int64_t, Path>> others;
  for (const Path& file : preference_files(account_path(AccountPath::sessions_dir))) {
    if (file == preference_path()) continue;
    if (const auto stamp = file_stamp(file)) others.emplace_back(stamp->mtime_ns, file);
  }
  // Newest first by modification time; equal times fall back to the path, which keeps the order
  // fixed.
  std::ranges::sort(others, std::greater());

  Json seed = empty_content();
  for (const auto& [modified, file] : others) {
    const Json content = read_file(file);
    for (const auto key : seeded_keys) {
      if (content.has(key)) seed.set(key, content[key]);
    }
    // The seed starts with "version", so a size above 1 means that this file gave something. If
    // the newest file holds just backend_profile, the size stays 1 and the next is tried; if that
    // one has mode and model, the size is 3 and the search ends. Choices from two terminals are
    // therefore never mixed.
    if (seed.size() > 1) break;
  }
  return seed;
}

Json persisted_entries(Json ui) {
  std::erase_if(ui.mutable_members(), [](const Json::Member& entry) { return !is_persisted(entry.first); });
  return ui;
}

}  // namespace

Path preference_path() { return account_path(AccountPath::sessions_dir) / (terminal_id() + std::string(file_suffix)); }

Json load(bool refresh) {
  const auto state = cache();
  if (refresh) state->content.reset();
  return current(*state);
}

Json get(std::string_view key, Json fallback) {
  const auto state = cache();
  const Json* value = current(*state).find(key);
  if (value) return *value;
  return fallback;
}

Json update(const Json& values, const Strings& remove) {
  const auto state = cache();
  // Read from disk and not from the cache, so that what another process saved in the meantime is
  // kept.
  Json content = read_file(preference_path());
  for (const auto& key : remove) content.erase(key);
  // Merging after the removal means that a key in both arguments ends with its new value. The
  // version goes last, so a caller cannot change it.
  content.merge(values).set("version", format_version);
  save_json_atomic(preference_path(), content, {.mode = 0600});
  // Follows the save: when that throws, the cache still shows the content from before.
  state->content = content;
  return content;
}

void set_value(std::string_view key, Json value) { update(Json::object().set(key, std::move(value))); }

void erase(const Strings& keys) {
  if (!keys.empty()) update(Json::object(), keys);
}

bool is_persisted(std::string_view key) {
  const Setting* setting = find_setting(key);
  // Keys with the budget prefix count as persistent even without an entry in the setting table.
  return key.starts_with(budget::prefix) || (setting && setting->saved);
}

Json get_ui_preferences() { return persisted_entries(get("ui")); }

void set_ui_preference(std::string_view key, Json value) {
  update_ui_preferences(Json::object().set(key, std::move(value)));
}

void update_ui_preferences(const Json& values, const Strings& remove) {
  // All keys are checked before anything is written, so one bad key leaves the file untouched.
  for (const std::string& key : values.keys()) {
    if (!is_persisted(key)) throw KeyError(fmt::format("UI preference is not persistent: {}", key));
  }
  const auto state = cache();
  // Rereads the file under the lock, because the whole "ui" object is written back below and a
  // stale copy would undo newer changes.
  Json settings = persisted_entries(load(true)["ui"]);
  for (const std::string& key : remove) settings.erase(key);
  set_value("ui", settings.merge(values));
}

void clear_ui_preferences() { erase({"ui"}); }

Json inherited_defaults(bool refresh) {
  const auto state = cache();
  // Searched once and then remembered: later changes in other terminals show up after a refresh or
  // reset_cache.
  if (refresh || !state->seed) state->seed = find_seed();
  return *state->seed;
}

Json seed_new_terminal() {
  const auto state = cache();
  if (entry_exists(preference_path())) return Json::object();
  Json seed = inherited_defaults();
  seed.erase("version");
  // Nothing to inherit means that no file is written. A failed write also returns an empty object,
  // so a caller never takes unsaved choices for seeded ones.
  if (seed.empty() || !best_effort("seed the preferences of a new terminal", [&] { update(seed); }))
    return Json::object();
  reset_cache();
  return seed;
}

void reset_cache() { *cache() = {}; }

}  // namespace qorvane::foundation::preferences
