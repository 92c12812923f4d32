#pragma once

#include <cstdint>

namespace qorvane::safety {

/// When the calls of the model's were open, on any thread: the open ones, and the latest that closed. A process
/// that began within one (or a detached grandchild that a process of one forked later) is the call's doing.
class CallSpans {
 public:
  /// Opens a call's span and returns its id, for `close`.
  static uint64_t open();
  static void close(uint64_t id);
  /// Whether a call was open at any time from `first` to `last`, in clock ticks since boot (as a process's start
  /// is told), each of which stands for a whole tick.
  static bool open_between(int64_t first, int64_t last);
};

}  // namespace qorvane::safety
