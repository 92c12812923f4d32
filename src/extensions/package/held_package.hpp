#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.hpp"

/// A package read once into memory: what is hashed, shown, approved and installed are these bytes, so that a folder
/// changed after it was read (a project's, which a process of the model's may write) changes none of them.
namespace qorvane::extensions {

struct HeldEntry {
  enum class Kind { folder, file, link };
  std::string path;  ///< below the package's root, with "/" between components
  Kind kind = Kind::file;
  std::string bytes;  ///< a file's content, or where a link points
  mode_t mode = 0600;
  bool cache = false;  ///< a compiled cache or inside one: counted in the integrity, never installed
};

struct HeldPackage {
  std::vector<HeldEntry> entries;  ///< in the order of `walk_package`

  /// The entry at that path, or null.
  const HeldEntry* find(std::string_view path) const;
  HeldEntry* find(std::string_view path);
};

/// Reads every entry below `directory` once. Throws OsError for an entry that cannot be read, or that is neither a
/// folder, a regular file nor a link.
HeldPackage read_package(const Path& directory);
/// A package of the given files (relative path and content), each owner-only, with the folders that hold them.
/// Throws ValueError for a path that is not plainly below the root.
HeldPackage package_of(const std::vector<std::pair<std::string, std::string>>& files);

/// The process's mask of modes, under which an unpacking makes its files and folders; read without changing it,
/// which would let another thread create a file meanwhile with none.
mode_t creation_mask();

/// `compute_integrity` of the package: every file, caches included.
std::string integrity_of(const HeldPackage& package);

/// Writes what is installed of the package (caches are not) into `directory`, which must not exist or be empty.
/// Throws OsError, also for a file that is already there.
void write_package(const HeldPackage& package, const Path& directory);

}  // namespace qorvane::extensions
