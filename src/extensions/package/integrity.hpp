#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/files.hpp"

/// The fingerprint of a package, and the one order in which packages are walked.
namespace qorvane::extensions {

/// Every entry below the directory, depth first, each level sorted by name: so "a/b" comes before "a-b".
/// Links are given but never followed into. `descend` may keep a directory out.
void walk_package(const Path& directory, const std::function<void(const Path&)>& visit,
                  const std::function<bool(const Path&)>& descend = {});

/// The path below `root` with "/" between components.
std::string package_path(const Path& path, const Path& root);

/// SHA-256 over "<relative path>:<file digest>" lines of every regular file, links left out, joined by
/// "\n". Nothing else is left out: caches, version control and the manifest's install record all count.
/// Throws OsError for a file that cannot be read.
std::string compute_integrity(const Path& directory);

}  // namespace qorvane::extensions
