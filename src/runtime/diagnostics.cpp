/*
 * Keeps recent diagnostics in a locked deque, stamped with local time: new entries join at the
 * back and the oldest leaves at the front.
 */
#include "runtime/diagnostics.hpp"

#include <fmt/format.h>

#include <cmath>
#include <deque>

#include "base/clock.hpp"
#include "base/locked.hpp"

namespace qorvane::runtime {
namespace {

constexpr size_t max_diagnostics = 200;

Locked<std::deque<Diagnostic>> diagnostics;

std::string time_of_day() {
  const double now = unix_time();
  // The fraction of the second is cut, not rounded, to milliseconds: 12.3456 gives 345, and .0075
  // prints as 007.
  return fmt::format("{}.{:03}", format_local("%H:%M:%S", now), static_cast<int>(std::fmod(now, 1.0) * 1000));
}

}  // namespace

void diag(std::string message, Json context) {
  auto entries = diagnostics.lock();
  entries->push_back({.ts = time_of_day(), .msg = std::move(message), .ctx = std::move(context)});
  if (entries->size() > max_diagnostics) entries->pop_front();
}

}  // namespace qorvane::runtime
