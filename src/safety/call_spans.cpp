/*
 * Remembers when calls were open, so that a later question about a stretch of time can be
 * answered. One process-wide list under a mutex serves all threads: open adds a span, close stamps
 * its end, and open_between looks for an overlap. Times are nanoseconds since boot, the same base
 * as the clock ticks that callers ask in.
 */
#include "safety/call_spans.hpp"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <vector>

namespace qorvane::safety {
namespace {

int64_t boot_nanoseconds() {
  timespec clock{};
  clock_gettime(CLOCK_BOOTTIME, &clock);
  return (clock.tv_sec * 1'000'000'000) + clock.tv_nsec;
}

class Spans {
 public:
  uint64_t open() {
    const std::lock_guard lock(mutex_);
    if (spans_.size() >= kept) {
      // Spans lie in the order they were opened, so this drops the earliest-opened closed one.
      // Open spans are never dropped: if all 256 are open, the list grows.
      const auto closed = std::ranges::find_if(spans_, [](const Span& span) { return span.to != 0; });
      if (closed != spans_.end()) spans_.erase(closed);
    }
    spans_.push_back({.id = ++last_id_, .from = boot_nanoseconds()});
    return last_id_;
  }

  void close(uint64_t id) {
    const std::lock_guard lock(mutex_);
    // An id whose span is no longer kept, or was never issued, changes nothing.
    if (const auto span = std::ranges::find(spans_, id, &Span::id); span != spans_.end()) span->to = boot_nanoseconds();
  }

  bool open_between(int64_t first, int64_t last) {
    static const int64_t per_tick = 1'000'000'000 / std::max<long>(1, sysconf(_SC_CLK_TCK));
    const int64_t from = first * per_tick;
    // The last tick counts in full, hence the + 1. At 100 ticks a second, first = last = 5 covers
    // 50,000,000 ns up to, but not including, 60,000,000 ns.
    const int64_t to = (last + 1) * per_tick;
    const std::lock_guard lock(mutex_);
    return std::ranges::any_of(spans_,
                               [&](const Span& span) { return span.from < to && (span.to == 0 || span.to >= from); });
  }

 private:
  static constexpr size_t kept = 256;
  struct Span {
    uint64_t id = 0;
    int64_t from = 0;
    int64_t to = 0;  ///< 0 while it is open
  };
  std::mutex mutex_;
  std::vector<Span> spans_;
  uint64_t last_id_ = 0;
};

Spans& spans() {
  static auto* spans = new Spans;  // left for the exit, as threads may still close calls
  return *spans;
}

}  // namespace

uint64_t CallSpans::open() { return spans().open(); }
void CallSpans::close(uint64_t id) { spans().close(id); }
bool CallSpans::open_between(int64_t first, int64_t last) { return spans().open_between(first, last); }

}  // namespace qorvane::safety
