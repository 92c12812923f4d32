#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "tui/theme.hpp"

namespace qorvane::tui {

/// The style classes of an application. For one thread.
class StyleSheet {
 public:
  StyleSheet() = default;
  /// Class names with their plain style strings.
  StyleSheet(const std::vector<std::pair<std::string, std::string>>& classes);
  /// The same, as the members of an object.
  static StyleSheet from_json(const Json& classes);

  /// A style that names a class ("class:list.title reverse") is taken as written; a dotted class also takes the
  /// entries of its shorter prefixes. Every other style is looked up in the theme.
  Style resolve(std::string_view name, const Theme& theme) const;

 private:
  Style resolve_classes(std::string_view name) const;

  std::unordered_map<std::string, Style> classes_;
  mutable std::unordered_map<std::string, Style> cache_;
};

}  // namespace qorvane::tui
