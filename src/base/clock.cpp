/*
 * Supplies the monotonic clock behind time-outs, the wall clock for records, and the conversion of
 * Unix times to and from text. Both clocks add the same atomic shift, so moving it moves deadlines
 * and time stamps together. Deadline stores a moment on the monotonic clock, or nothing when it
 * never comes.
 */
#include "base/clock.hpp"

#include <fmt/format.h>

#include <ctime>

#include "base/regex.hpp"

namespace qorvane {
namespace {

std::atomic<double> shift = 0;

// Thirty years of 365 days. A time-out this long or longer is stored as no deadline at all.
constexpr Seconds very_long = 24h * 365 * 30;

std::string format_time(const char* format, double time, std::tm* (*convert)(const time_t*, std::tm*)) {
  // Rounded down, so that -0.5 becomes -1, the last second of 1969 in UTC. The clamp keeps the
  // cast within range, and a value that is not finite counts as 0.
  const auto whole = static_cast<time_t>(std::isfinite(time) ? std::clamp(std::floor(time), -1e12, 1e12) : 0);
  std::tm parts{};
  convert(&whole, &parts);
  char buffer[128];
  // strftime returns 0 when the text does not fit the buffer, which gives an empty string.
  return {buffer, std::strftime(buffer, sizeof buffer, format, &parts)};
}

}  // namespace

void detail::shift_clock(Seconds by) { shift += by.count(); }

TimePoint Clock::now() { return TimePoint(std::chrono::steady_clock::now().time_since_epoch() + Seconds(shift)); }

double unix_time() { return round_to(Seconds(std::chrono::system_clock::now().time_since_epoch()).count() + shift, 6); }

Deadline::Deadline(std::optional<Seconds> timeout) {
  if (timeout && *timeout < very_long) at_ = Clock::now() + *timeout;
}

bool Deadline::expired() const { return at_ && Clock::now() >= *at_; }

Seconds Deadline::remaining() const { return at_ ? std::max(*at_ - Clock::now(), Seconds(0)) : very_long; }

int Deadline::poll_millis() const {
  // Rounded up: 0.4 ms left becomes 1, where 0 would make the caller spin until the deadline. The
  // cap fits an int, and -1 tells poll to wait without limit.
  return at_ ? static_cast<int>(std::min(std::ceil(remaining().count() * 1000), 2e9)) : -1;
}

std::string format_local(const char* format, double time) { return format_time(format, time, localtime_r); }
std::string format_utc(const char* format, double time) { return format_time(format, time, gmtime_r); }
std::string iso_local(double time) { return format_local("%Y-%m-%dT%H:%M:%S", time); }

std::string second_fraction(double time) {
  // Rounded, not cut: a double holds today's times only to about a quarter of a microsecond.
  const auto microseconds = std::min(std::lround(std::fmod(time, 1) * 1e6), 999'999L);
  return microseconds == 0 ? "" : fmt::format(".{:06}", microseconds);
}

std::optional<double> parse_iso_time(std::string_view text) {
  static const Regex form(R"((\d{4})-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01]))"
                          R"((?:[T ]([01]\d|2[0-3]):([0-5]\d)(?::([0-5]\d(?:\.\d+)?))?(Z|([+-])(\d\d):?(\d\d)?)?)?)",
                          Regex::ascii);
  const auto match = form.full_match(trim_view(text));
  if (!match) return std::nullopt;
  const auto number = [&](size_t group) { return static_cast<int>(parse_int(match->view(group)).value_or(0)); };
  std::tm parts{.tm_min = number(5),
                .tm_hour = number(4),
                .tm_mday = number(3),
                .tm_mon = number(2) - 1,
                .tm_year = number(1) - 1900,
                .tm_isdst = -1};
  // "10:30+02:00" gives 7200, which is subtracted below to reach 08:30 UTC. With Z the groups are
  // empty and the offset is 0.
  const int offset = (number(9) * 3600 + number(10) * 60) * (match->view(8) == "-" ? -1 : 1);
  const time_t whole = match->matched(7) ? timegm(&parts) - offset : std::mktime(&parts);
  return static_cast<double>(whole) + parse_double(match->view(6)).value_or(0);
}

}  // namespace qorvane
