#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.hpp"

namespace qorvane {

/// A flag that threads set, clear and wait for. It is a handle: copies share one flag.
class Event {
 public:
  Event();
  // There is no move: a handle is never left without a flag.
  Event(const Event&) = default;
  Event& operator=(const Event&) = default;
  /// A new event that also reads as set while any of `parents` is. Setting it leaves them alone.
  static Event any_of(const std::vector<Event>& parents);
  Event child() const { return any_of({*this}); }

  void set() const;
  void clear() const;
  bool is_set() const;
  void wait() const;
  /// True when set before the time ran out. The way to pause interruptibly.
  bool wait_for(Seconds timeout) const;
  /// A descriptor that polls readable while the event is set. Never read from it or close it.
  int fd() const;

  /// Whether both are handles of one flag.
  bool operator==(const Event& other) const = default;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// A deliberate pause that nothing ends early.
void sleep_for(Seconds duration);
/// For tests: moves `Clock` and `unix_time` forward and wakes the event waits that ran out.
void advance_clock(Seconds by);

}  // namespace qorvane
