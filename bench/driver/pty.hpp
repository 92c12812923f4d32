#pragma once

#include <fcntl.h>

#include <cstdlib>
#include <string>

#include "base/fd.hpp"

namespace qorvane {

/// A pseudo-terminal that nobody reads unless the benchmark does.
struct Pty {
  Pty() : master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    unlockpt(master.get());
    device = ptsname(master.get());
  }
  Fd master;
  std::string device;
};

}  // namespace qorvane
