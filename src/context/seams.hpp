#pragma once

#include <functional>

#include "context/compaction.hpp"

/// What the program adds to compaction.
namespace qorvane::context {

struct Seams {
  /// Told of each committed summary, with the new thread. May be left empty.
  std::function<void(const CompactionScope& scope, const Thread& thread)> summary_committed;
};

/// Filled at start-up, before another thread runs.
inline Seams& seams() {
  static Seams instance;
  return instance;
}

}  // namespace qorvane::context
