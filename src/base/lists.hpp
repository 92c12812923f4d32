#pragma once

#include <algorithm>
#include <string_view>

#include "base/text.hpp"

/// Small operations on lists of words.
namespace qorvane {

/// The items of a comma-separated list, trimmed, without the empty ones.
inline Strings split_list(std::string_view text) {
  Strings items;
  for (const auto& item : split(text, ",")) {
    if (!is_blank(item)) items.push_back(trim(item));
  }
  return items;
}

inline Strings after_first(const Strings& words) {
  return words.empty() ? words : Strings(words.begin() + 1, words.end());
}

/// Where the item stands; 0 when it is missing.
inline size_t position_or_first(const Strings& items, std::string_view item) {
  const auto found = std::ranges::find(items, item);
  return found == items.end() ? 0 : static_cast<size_t>(found - items.begin());
}

}  // namespace qorvane
