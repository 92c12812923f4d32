#pragma once

#include <algorithm>
#include <list>
#include <string>
#include <utility>

#include "base/locked.hpp"

namespace qorvane::memory {

/// Keeps the rankings that were last asked for, so that the steps of one turn ask only once. Thread-safe.
template <class Result>
class RecentResults {
 public:
  /// `compute` runs outside the lock.
  template <class Compute>
  Result get(const std::string& key, Compute&& compute) {
    {
      const auto entries = entries_.lock();
      const auto found = std::ranges::find(*entries, key, &Entry::first);
      if (found != entries->end()) {
        entries->splice(entries->begin(), *entries, found);
        return found->second;
      }
    }
    Result result = compute();
    const auto entries = entries_.lock();
    entries->emplace_front(key, result);
    if (entries->size() > capacity) entries->pop_back();
    return result;
  }

 private:
  using Entry = std::pair<std::string, Result>;
  static constexpr size_t capacity = 32;
  Locked<std::list<Entry>> entries_;
};

}  // namespace qorvane::memory
