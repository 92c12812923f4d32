#pragma once

#include <string>

#include "base/files.hpp"

namespace qorvane::extensions {

/// Writes a new extension's `extension.json`, `main.py` and `README.md` into a directory that is absent or
/// empty, and returns it. Throws ValueError for a bad name or a directory with something in it.
Path write_scaffold(const std::string& name, const Path& directory, const std::string& description);

}  // namespace qorvane::extensions
