#pragma once

#include <string_view>

#include "base/files.hpp"

namespace qorvane::extensions {

/// Unpacks a tar.gz held in memory into `target`, which should be a fresh directory of the caller's: a refusal
/// may come after some members were written. A name with ".." anywhere or a leading "/" is refused; links,
/// devices and pipes are skipped. A file keeps its owner's execute bit, so that a script shipped to be run can
/// be run. Throws Error.
void extract_tarball(std::string_view data, const Path& target);

}  // namespace qorvane::extensions
