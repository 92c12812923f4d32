#pragma once

#include <optional>
#include <string>

#include "base/files.hpp"

namespace qorvane {

/// The SHA-256 of a regular file of any size, read piece by piece. No value when it cannot be read.
std::optional<std::string> sha256_file_hex(const Path& path);

}  // namespace qorvane
