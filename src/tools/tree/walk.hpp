#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "safety/private_files.hpp"
#include "tools/tree/directory.hpp"
#include "tools/tree/globs.hpp"

namespace qorvane::tools {

struct WalkLimits {
  int64_t entries = 200'000;
  Seconds time = 10s;
};

struct WalkEntry {
  std::string path;      ///< absolute
  std::string relative;  ///< to the root
  bool is_directory = false;
  bool readable = false;  ///< by the private-file rules
};

/// Walks a tree lazily, in name order and a directory at a time, for the entries that match some globs.
/// It follows no links, and skips hidden files, caches, dependencies and whatever cannot be listed.
class TreeWalk {
 public:
  /// Throws PrivateFileError when the rules cannot be read.
  TreeWalk(const Path& root, Globs globs, WalkLimits limits = {});

  std::optional<WalkEntry> next();

  int64_t entries_scanned() const { return scanned_; }
  /// Why the walk ended before the tree did; empty unless it has.
  const std::string& incomplete_note() const { return incomplete_note_; }

 private:
  /// The three names end with "/", except an empty `relative`.
  struct Directory {
    std::string path;
    std::string real;
    std::string relative;
    int levels_left = 0;
  };

  bool enter_next_directory();
  std::optional<WalkEntry> visit(const DirectoryEntry& entry);
  bool permits(const DirectoryEntry& entry, safety::private_files::Operation operation) const;
  void stop(std::string_view how);

  Globs globs_;
  WalkLimits limits_;
  Deadline deadline_;
  safety::private_files::Snapshot rules_;
  Strings pruned_;

  std::vector<Directory> pending_;   ///< the last is entered next
  std::vector<Directory> children_;  ///< found so far in the current directory
  Directory current_;
  std::vector<DirectoryEntry> entries_;
  size_t position_ = 0;
  int64_t scanned_ = 0;
  std::string incomplete_note_;
};

}  // namespace qorvane::tools
