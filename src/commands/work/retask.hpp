#pragma once

#include "base/files.hpp"

namespace qorvane::commands {

/// Shows a checklist full screen, or prints it where there is no terminal. Without a path: the
/// working directory's active one, else its newest.
void open_retask_view(const Path& path = {});

}  // namespace qorvane::commands
