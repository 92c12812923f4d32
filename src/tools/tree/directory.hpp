#pragma once

#include <string>
#include <vector>

#include "base/files.hpp"

namespace qorvane::tools {

struct DirectoryEntry {
  enum class Type { directory, link, other };
  std::string name;
  Type type = Type::other;

  /// False for a link to one.
  bool is_directory() const { return type == Type::directory; }
};

/// The entries sorted by name, typed without examining each one. Throws OsError.
std::vector<DirectoryEntry> read_directory(const Path& directory);

}  // namespace qorvane::tools
