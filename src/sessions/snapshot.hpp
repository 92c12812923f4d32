#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

/// Checkpoints of a git working tree: commits that no branch points to, built in an index of their own,
/// so that the user's index, stash and branches are never touched. They hold the tracked files and the
/// untracked ones that are neither ignored nor this program's own.
namespace qorvane::sessions::snapshot {

struct Checkpoint {
  std::string sha;
  std::string label;
  double ts = 0;

  std::string short_sha() const { return sha.substr(0, 10); }
  std::string shown_label() const { return or_default(label, "(no label)"); }
};

QORVANE_ERROR(SnapshotError, Error);

/// Throws SnapshotError, saying why, outside a repository, in one rooted at the home directory, and when git
/// or the disk fails.
Checkpoint create(const Path& cwd, const std::string& label = {});
/// The recorded checkpoints of the repository, oldest first.
std::vector<Checkpoint> list_for(const Path& cwd);

/// Writes a checkpoint's files back (the newest one's for an empty `sha`) and deletes nothing. The
/// present state is checkpointed first; when that fails, or a file has since become a directory or the
/// reverse, the restore is refused.
Outcome restore(const Path& cwd, const std::string& sha = {});

/// Sorted paths, relative to the repository's root.
struct Changes {
  Strings added;
  Strings modified;
  Strings deleted;
  bool truncated = false;
};
/// Empty when there is no such checkpoint. Each list is cut to `max_files`.
Changes changed_since(const Path& cwd, const std::string& sha = {}, size_t max_files = 60);

}  // namespace qorvane::sessions::snapshot
