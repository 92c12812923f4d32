#pragma once

#include <string_view>

namespace qorvane::terminal {

/// Appends a time-stamped line to the file that `QORVANE_ATTACH_DEBUG` names, if any.
/// Never pass typed bytes: they may be a password.
void debug_trace(std::string_view line);

}  // namespace qorvane::terminal
