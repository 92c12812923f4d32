#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/git.hpp"

/// A private checkout for each sub-agent, so that agents of one process never overwrite each other.
namespace qorvane::agents {

QORVANE_ERROR(WorktreeError, Error);

struct WorktreeInfo {
  Path path;
  std::string branch;
  Path repo_root;
  std::string base_commit;
  /// The fingerprint of each file when the child started, by relative path.
  std::map<std::string, std::string> baseline_hashes;
};

struct MergeResult {
  Strings applied;
  Strings conflicts;  ///< changed by the parent too, or not to be read or written
  Strings blocked;    ///< refused by the write policy
  std::string error;  ///< why nothing was merged at all
};

/// A worktree on a throwaway branch, holding the uncommitted work of the repository around
/// `base_cwd` as well. Throws WorktreeError.
WorktreeInfo create_isolated_worktree(const Path& base_cwd, std::string_view label);

/// Copies the child's changes back, file by file, where the parent has changed nothing since.
/// Never overwrites anything else, in either direction, and never throws.
MergeResult merge_worktree_back(const WorktreeInfo& info);

/// Where a file of the worktree stands in the parent's tree once `merged` is done: there when the merge brought it
/// back, or the child never changed it. No value for a file the merge left behind; `file` itself when it lies
/// outside the worktree.
std::optional<Path> merged_place(const WorktreeInfo& info, const MergeResult& merged, const Path& file);

/// Deletes the worktree, its branch and its owner record. False when git itself would not.
bool remove_worktree(const WorktreeInfo& info);

}  // namespace qorvane::agents
