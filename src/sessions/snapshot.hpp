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
  double turn_ended = 0;  ///< when the turn it was taken for ended; 0 for one taken otherwise

  std::string short_sha() const { return sha.substr(0, 10); }
  std::string shown_label() const { return or_default(label, "(no label)"); }
};

QORVANE_ERROR(SnapshotError, Error);

/// Throws SnapshotError, saying why, outside a repository, in one rooted at the home directory, and when git
/// or the disk fails.
Checkpoint create(const Path& cwd, const std::string& label = {});
/// The recorded checkpoints of the repository, oldest first.
std::vector<Checkpoint> list_for(const Path& cwd);
/// Notes that the turn the checkpoint was taken for has ended, now.
void note_turn_ended(const Path& cwd, const std::string& sha);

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
/// The files that differ from the checkpoint and were changed after its turn ended: by somebody else than that turn,
/// and overwritten by a restore all the same. Empty for a checkpoint of no turn.
Strings changed_after_its_turn(const Path& cwd, const Checkpoint& checkpoint);

}  // namespace qorvane::sessions::snapshot
