/*
 * Loads lines of a name, a space and a pattern into lists by name, where lines that share a name
 * add up in file order.
 */
#include "safety/pattern_table.hpp"

#include "base/data.hpp"

namespace qorvane::safety {

PatternTable::PatternTable(std::string_view file) {
  std::vector<std::pair<std::string_view, std::string>> earlier;
  for (const auto line : line_views(data_text(file))) {
    if (line.empty() || line.starts_with('#')) continue;
    const std::string_view name = line.substr(0, line.find(' '));
    // `fill` runs before this line joins `earlier`, so a pattern can draw only on the lines above
    // it, never on itself.
    earlier.emplace_back(name, fill(trim_view(line.substr(name.size())), earlier));
    patterns_[std::string(name)].emplace_back(earlier.back().second);
  }
}

const std::vector<Regex>& PatternTable::all(std::string_view name) const {
  // A name enters the map only together with a pattern, so a list found here is never empty, which
  // `one` relies on when it takes the front.
  const auto found = patterns_.find(name);
  if (found == patterns_.end()) throw KeyError(fmt::format("no pattern named {}", name));
  return found->second;
}

bool PatternTable::test(std::string_view name, std::string_view text) const {
  return std::ranges::any_of(all(name), [&](const Regex& pattern) { return pattern.test(text); });
}

std::vector<Regex::Match> PatternTable::find_all(std::string_view name, std::string_view text) const {
  std::vector<Regex::Match> matches;
  for (const Regex& pattern : all(name)) std::ranges::move(pattern.find_all(text), std::back_inserter(matches));
  return matches;
}

const PatternTable& command_patterns() {
  static const PatternTable table("safety/command_patterns.txt");
  return table;
}

const PatternTable& secret_patterns() {
  static const PatternTable table("safety/secret_patterns.txt");
  return table;
}

}  // namespace qorvane::safety
