#include "commands/settings/config_completion.hpp"

#include "foundation/budget_tree.hpp"
#include "foundation/setting_table.hpp"

namespace qorvane::commands {
namespace {

using foundation::Setting;

std::vector<Setting> settings_by_key() {
  std::vector<Setting> settings = foundation::setting_table();
  std::ranges::sort(settings, {}, &Setting::key);
  return settings;
}

Candidates first_words(const std::string& /*fragment*/, const Strings& /*words*/) {
  Candidates rows{{"reset", "Restore the default configuration"},
                  {"import", "Apply a .config file (one /config line per setting)"},
                  {"export", "Write every changed setting to a .config file"},
                  {"budget", "Layered context budget: shares and floors, level by level"}};
  for (const Setting& setting : settings_by_key()) {
    if (!setting.key.starts_with(foundation::budget::prefix)) rows.push_back({setting.key, setting.description});
  }
  return rows;
}

Candidates values(const std::string& /*fragment*/, const Strings& words) {
  const Setting* setting = foundation::find_setting(words[0]);
  if (!setting) return {};
  Candidates rows;
  for (const auto& value : setting->default_value.is_bool() ? Strings{"true", "false"} : setting->choices) {
    rows.push_back({value, setting->key + " value"});
  }
  return rows;
}

Candidates budget_levels(const std::string& /*fragment*/, const Strings& words) {
  const std::string path = to_lower(join(words, "."));
  Candidates rows;
  for (const Setting& setting : settings_by_key()) {
    const std::string key = to_lower(setting.key);
    if (key == path && path.ends_with(".shrink")) {
      for (const char* way : {"none", "truncate", "tail", "drop", "narrow"})
        rows.push_back({way, "how the block is compressed"});
    }
    if (!key.starts_with(path + ".")) continue;
    const auto [segment, below] = split_once(setting.key.substr(path.size() + 1), ".");
    if (rows.empty() || rows.back().value != segment)
      rows.push_back({segment, below.empty() ? setting.description : "level"});
  }
  return rows;
}

}  // namespace

std::vector<CompletionRule> config_completions() {
  return {{"", first_words}, {"*", values}, {"budget ...", budget_levels}};
}

}  // namespace qorvane::commands
