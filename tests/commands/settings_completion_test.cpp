/*
 * Feeds unfinished command lines to the completer and compares the texts it displays, in their
 * order. The commands have to be registered first, and one case also needs the variable set in the
 * environment.
 */
#include "base/env.hpp"
#include "base/text.hpp"
#include "commands/completion/completer.hpp"
#include "commands/families.hpp"
#include "foundation/setting_table.hpp"

namespace qorvane::commands {
namespace {

TEST(SettingsCompletion, OffersWhatMayFollow) {
  register_config_commands();
  register_model_command();
  env::set("ZZ_API_KEY", "value");
  // A trailing space asks for the next word; without one the last word is a prefix, so `bud` gives
  // `budget`.
  const std::pair<std::string, Strings> cases[] = {
      {"/config theme ", {"auto", "dark", "light", "mono"}},
      {"/config detail t", {"true"}},
      {"/config max_loops ", {}},
      {"/config bud", {"budget"}},
      {"/config budget sys", {"system"}},
      {"/config budget system share ", {}},
      {"/model add cu", {"custom"}},
      {"/model add custom ", {"<base-url>", "https://"}},
      {"/model add openai $ZZ", {"$ZZ_API_KEY"}},
      {"/model add custom ftp://host k ", {"<model>", "<error>"}},
      {"/model add openai k m ", {"<name>", "openai"}},
      {"/model add openai k m n ", {"<Enter>"}},
  };
  for (const auto& [line, expected] : cases) {
    Strings offered;
    for (const auto& entry : complete_input(line, {})) offered.push_back(entry.display);
    EXPECT_EQ(offered, expected) << line;
  }
}

TEST(SettingsCompletion, ABlockOffersTheWaysToShrinkIt) {
  register_config_commands();
  const auto shrink = std::ranges::find_if(foundation::setting_table(),
                                           [](const auto& setting) { return setting.key.ends_with(".shrink"); });
  // A key of the table has dots where the command line has spaces, so `a.b.shrink` has to be typed
  // as `a b shrink`.
  EXPECT_EQ(complete_input("/config " + replace_all(shrink->key, ".", " ") + " ", {}).size(), 5U);
}

}  // namespace
}  // namespace qorvane::commands
