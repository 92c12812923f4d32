#pragma once

#include <string>

namespace qorvane::memory {

/// The turn that a signal belongs to.
struct RunIds {
  std::string session_id;
  std::string run_id;
};

}  // namespace qorvane::memory
