#pragma once

#include <string_view>

#include "base/files.hpp"
#include "extensions/package/held_package.hpp"

namespace qorvane::extensions {

/// Unpacks a tar.gz held in memory into `target`, which should be a fresh directory of the caller's: a refusal
/// may come after some members were written. A name with ".." anywhere or a leading "/" is refused; links,
/// devices and pipes are skipped. A file keeps its owner's execute bit, so that a script shipped to be run can
/// be run. Throws Error.
void extract_tarball(std::string_view data, const Path& target);

/// The members that `extract_tarball` would unpack, read into memory with the modes it would give them, so that
/// nothing unpacked can be changed before it is read. Throws Error.
HeldPackage read_tarball_package(std::string_view data);

}  // namespace qorvane::extensions
