/*
 * Turns a style name into a Style, from the application's classes or from the theme. A layered
 * name is split at its first separator and both sides are resolved on their own, so one layer may
 * name a class and the next a theme entry. Only class layers are cached: they never consult the
 * theme, so a cached result holds for whichever theme is passed.
 */
#include "tui/style_sheet.hpp"

#include "base/text.hpp"

namespace qorvane::tui {
namespace {

constexpr std::string_view class_prefix = "class:";
constexpr size_t cache_limit = 1024;

}  // namespace

StyleSheet::StyleSheet(const std::vector<std::pair<std::string, std::string>>& classes) {
  // A style string that does not parse becomes an empty style; a repeated name keeps its last
  // entry.
  for (const auto& [name, style] : classes) classes_[name] = Style::parse(style).value_or(Style{});
}

StyleSheet StyleSheet::from_json(const Json& classes) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [name, style] : classes.members()) entries.emplace_back(name, style.str());
  return entries;
}

Style StyleSheet::resolve(std::string_view name, const Theme& theme) const {
  if (!contains(name, class_prefix)) return theme.resolve(name);
  if (const size_t end = name.find(layer_separator); end != name.npos) {
    return resolve(name.substr(0, end), theme) + resolve(name.substr(end + 1), theme);
  }
  if (cache_.size() > cache_limit) cache_.clear();
  const auto [entry, added] = cache_.try_emplace(std::string(name));
  if (added) entry->second = resolve_classes(name);
  return entry->second;
}

Style StyleSheet::resolve_classes(std::string_view name) const {
  Style style;
  Strings plain_words;
  for (const std::string& word : split_words(name)) {
    if (!word.starts_with(class_prefix)) {
      plain_words.push_back(word);
      continue;
    }
    std::string dotted;
    // "list.title" looks up "list", then "list.title", so the longer name overrides the shorter.
    for (const std::string& part : split(word.substr(class_prefix.size()), ".")) {
      dotted += dotted.empty() ? part : '.' + part;
      if (const auto found = classes_.find(dotted); found != classes_.end()) style = style + found->second;
    }
  }
  // Plain words win over the classes wherever they stand in the name.
  return style + Style::parse(join(plain_words, " ")).value_or(Style{});
}

}  // namespace qorvane::tui
