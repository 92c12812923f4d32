#pragma once

#include "base/clock.hpp"

namespace qorvane::tools {

struct CollectedState {
  int registrations = 0;
  int leases = 0;
  int dirs = 0;
};

/// Removes the registrations and leases of dead instances, and old empty folders. Never throws.
CollectedState gc_stale_state(double now = unix_time());

}  // namespace qorvane::tools
