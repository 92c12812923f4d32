#pragma once

#include <algorithm>
#include <ranges>
#include <span>
#include <string_view>
#include <vector>

#include "base/text.hpp"

/// Small operations on lists.
namespace qorvane {

/// A view of the first `count` items, or of all when there are fewer.
template <std::ranges::borrowed_range Items>
auto first_items(Items&& items, size_t count) {
  return std::span(items).first(std::min(count, std::size(items)));
}

template <std::ranges::borrowed_range Items>
auto last_items(Items&& items, size_t count) {
  return std::span(items).last(std::min(count, std::size(items)));
}

/// Drops all but the first `count` items.
template <class Items>
void keep_first(Items& items, size_t count) {
  if (items.size() > count) items.erase(items.begin() + static_cast<ptrdiff_t>(count), items.end());
}

template <class Items>
void keep_last(Items& items, size_t count) {
  if (items.size() > count) items.erase(items.begin(), items.end() - static_cast<ptrdiff_t>(count));
}

/// As `first_items`, as a list of its own.
template <class Item>
std::vector<Item> only_first(const std::vector<Item>& items, size_t count) {
  const auto kept = first_items(items, count);
  return {kept.begin(), kept.end()};
}

template <class Item>
std::vector<Item> only_last(const std::vector<Item>& items, size_t count) {
  const auto kept = last_items(items, count);
  return {kept.begin(), kept.end()};
}

/// The first item whose `member` equals `value`; null when there is none.
template <class Items, class Member, class Value>
auto* find_by(Items& items, Member member, const Value& value) {
  const auto found = std::ranges::find(items, value, member);
  return found == std::end(items) ? nullptr : &*found;
}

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
