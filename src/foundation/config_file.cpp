/*
 * Reads and writes settings as lines of text and applies them as a unit. parse strips comments,
 * splits each line into words and has resolve turn them into a key and a value; apply then sets
 * the entries or restores the earlier overrides. render writes budget keys with spaces for dots, a
 * form that resolve_budget joins up again.
 */
#include "foundation/config_file.hpp"

#include "base/scope.hpp"
#include "base/shell_words.hpp"
#include "base/utf8.hpp"
#include "foundation/budget_tree.hpp"
#include "foundation/runtime_config.hpp"
#include "foundation/setting_table.hpp"

namespace qorvane::foundation::config_file {
namespace {

Entry resolve_budget(const Strings& words) {
  // The last word is the value and the rest name the level: "budget thread min 500" gives the key
  // "budget.thread.min" and the value "500". If all the words together name a setting, the value
  // was left out.
  const Strings level(words.begin(), words.end() - 1);
  if (find_setting(dotted_key(level))) return {dotted_key(level), words.back()};
  if (find_setting(dotted_key(words))) throw ValueError(join(words, " ") + ": missing a value");
  throw ValueError("unknown budget level: " + or_default(join(level, " "), words.front()));
}

/// Up to the first `#` that is neither quoted nor escaped.
std::string_view without_comment(std::string_view line) {
  size_t end = line.size();
  scan_unquoted(line, [&](size_t at) {
    if (line[at] == '#') end = at;
    return end == line.size();
  });
  return line.substr(0, end);
}

std::string render_value(const Json& value) {
  const std::string text = value.text();
  const bool bare = !text.empty() && text.find_first_of("'\"#\\") == text.npos &&
                    std::ranges::none_of(to_utf32(text), [](char32_t c) { return is_space(c); });
  // A single quote cannot stand inside single quotes, so each one closes the quotes, adds itself
  // in double quotes and opens them again.
  return bare ? text : "'" + replace_all(text, "'", "'\"'\"'") + "'";
}

}  // namespace

Entry resolve(const Strings& words) {
  if (words.empty()) throw ValueError("empty setting");
  const std::string& key = words.front();
  if (to_lower(split_once(key, ".").first) == "budget") return resolve_budget(words);
  if (!find_setting(key)) throw ValueError("unknown setting: " + key);
  if (words.size() < 2) throw ValueError(key + ": missing a value");
  return {key, join(std::span(words).subspan(1), " ")};
}

std::vector<Entry> parse(std::string_view text) {
  std::vector<Entry> entries;
  size_t number = 0;
  for (const auto line : line_views(text)) {
    ++number;
    try {
      Strings words = shell_split(without_comment(trim_view(line)));
      if (!words.empty() && to_lower(words.front()) == "/config") words.erase(words.begin());
      if (!words.empty()) entries.emplace_back(resolve(words)).line = number;
    } catch (const ValueError& error) {
      throw ValueError(fmt::format("line {}: {}", number, error.what()));
    }
  }
  if (entries.empty()) throw ValueError("the file holds no settings");
  return entries;
}

void apply(const std::vector<Entry>& entries) {
  // Runs on each exit by exception, so a file that fails halfway leaves no setting changed.
  ScopeExit restore([before = runtime_overrides()] { replace_runtime_overrides(before); });
  for (std::vector<Entry> pending = entries; !pending.empty();) {
    std::vector<Entry> refused;
    std::string first_reason;
    for (const Entry& entry : pending) {
      try {
        // A value may be refused only because of a setting that comes later. If A needs B but
        // stands first, the first round sets B and the second sets A.
        set_runtime_config(entry.key, entry.value);
      } catch (const ValueError& error) {
        if (refused.empty()) first_reason = error.what();
        refused.push_back(entry);
      }
    }
    // A round that accepts nothing ends the attempt. Any other round shortens the list, so the
    // loop ends.
    if (refused.size() == pending.size()) {
      const Entry& first = refused.front();
      const std::string shown = display_key(first.key);
      throw ValueError(fmt::format("line {} ({}): {}", first.line, shown, replace_all(first_reason, first.key, shown)));
    }
    pending = std::move(refused);
  }
  restore.dismiss();
}

// Joining before splitting lets a level be written with dots, spaces or both.
std::string dotted_key(const Strings& words) { return join_present(split(join(words, "."), "."), "."); }

std::string display_key(std::string_view key) {
  return key.starts_with(budget::prefix) ? replace_all(key, ".", " ") : std::string(key);
}

std::string render(const Json& values, std::string_view note) {
  std::string text = fmt::format("{}\n", header);
  if (!note.empty()) text += fmt::format("# {}\n", note);
  Strings keys = values.keys();
  std::ranges::sort(keys);
  for (const auto& key : keys) text += fmt::format("{} {}\n", display_key(key), render_value(values[key]));
  return text;
}

}  // namespace qorvane::foundation::config_file
