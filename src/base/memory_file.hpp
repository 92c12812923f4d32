#pragma once

#include <string_view>

#include "base/fd.hpp"

namespace qorvane {

/// A nameless file, ready to be read from its start. Unlike a pipe, it needs nobody to keep feeding it. Throws OsError.
Fd memory_file(std::string_view content);

}  // namespace qorvane
