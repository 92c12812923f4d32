#pragma once

#include <sys/types.h>

#include "base/files.hpp"

namespace qorvane {

/// Gives the path (a link is followed) these permission bits, unless it has them already: a change of mode that
/// changes nothing still moves the status change time, which whoever watches a folder takes for a change of it.
/// Returns whether the path has them now.
bool set_mode(const Path& path, mode_t mode);

}  // namespace qorvane
