/*
 * Keeps the last answer and its time under one lock, held while the settings load, so threads that
 * ask together cause one load.
 */
#include "gateway/training.hpp"

#include "base/clock.hpp"
#include "base/locked.hpp"
#include "foundation/settings.hpp"

namespace qorvane::gateway {
namespace {

constexpr Seconds switch_lifetime = 5s;

struct Reading {
  TimePoint at;
  bool enabled = false;
};
Locked<std::optional<Reading>> last_reading;

}  // namespace

bool local_training_enabled() {
  const auto last = last_reading.lock();
  if (!*last || elapsed_since((*last)->at) >= switch_lifetime) {
    *last = Reading{.at = Clock::now()};
    // The fresh reading already says false, so a failed load answers false for 5 s.
    best_effort("read the training setting",
                [&] { (*last)->enabled = foundation::load_config()["training_local"].truthy(); });
  }
  return (*last)->enabled;
}

void invalidate_local_training_cache() { last_reading.set(std::nullopt); }

}  // namespace qorvane::gateway
