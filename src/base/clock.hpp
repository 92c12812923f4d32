#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qorvane {

using namespace std::chrono_literals;

/// The one duration type; `300s` and `50ms` convert to it.
using Seconds = std::chrono::duration<double>;

/// The monotonic clock of every time-out. Tests move it with `advance_clock` (event.hpp).
struct Clock {
  using time_point = std::chrono::time_point<Clock, Seconds>;
  static time_point now();
};
using TimePoint = Clock::time_point;

inline Seconds elapsed_since(TimePoint start) { return Clock::now() - start; }
/// Seconds since 1970, as stored in records. It moves with `advance_clock` too.
double unix_time();

/// A moment by which something must have happened. The default one never comes.
class Deadline {
 public:
  Deadline() = default;
  explicit Deadline(std::optional<Seconds> timeout);
  bool expired() const;
  /// Never negative; a very long time for the deadline that never comes.
  Seconds remaining() const;
  /// The time-out argument of `poll`.
  int poll_millis() const;

 private:
  std::optional<TimePoint> at_;
};

/// `strftime` of a Unix time.
std::string format_local(const char* format, double time = unix_time());
std::string format_utc(const char* format, double time = unix_time());
/// "2026-03-01T10:30:00", in local time.
std::string iso_local(double time = unix_time());
/// What follows the seconds of an exact time: ".250000", and nothing on the full second.
std::string second_fraction(double time);
/// An ISO 8601 date or date and time as a Unix time; local when it names no offset.
std::optional<double> parse_iso_time(std::string_view text);

namespace detail {
void shift_clock(Seconds by);
}

}  // namespace qorvane
