#pragma once

#include <functional>
#include <iterator>
#include <list>
#include <vector>

namespace qorvane {

/// Sorts by `key` and keeps equal items in their order. This standard library's `stable_sort` does not
/// compile without warnings.
template <class T, class Key, class Before = std::less<>>
void stable_sort_by(std::vector<T>& items, Key key, Before before = {}) {
  std::list<T> sorted(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  sorted.sort([&](const T& a, const T& b) { return before(std::invoke(key, a), std::invoke(key, b)); });
  items.assign(std::make_move_iterator(sorted.begin()), std::make_move_iterator(sorted.end()));
}

}  // namespace qorvane
