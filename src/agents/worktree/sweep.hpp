#pragma once

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"

/// Reclaims the worktrees of processes that have died. Their work is saved as patches first, under
/// `.qorvane/worktrees/.reaped/`, and a worktree whose work cannot be saved stays.
namespace qorvane::agents {

struct SweepOptions {
  /// An orphan younger than this is saved as a patch, once, but left in place.
  Seconds grace = 6h;
  bool dry_run = false;  ///< only lists what would be reaped
};

struct SweepResult {
  std::vector<Path> reaped;
  std::vector<Path> kept;
  std::vector<Path> archived;
  std::vector<Path> roots;
  std::string error;
};

/// Sweeps the repository around `base_cwd`. Never throws.
SweepResult reap_orphan_worktrees(const Path& base_cwd, const SweepOptions& options = {});
/// Sweeps that one and every other that has had a worktree. Runs no program unless there is an orphan.
SweepResult reap_all_worktree_roots(const Path& base_cwd);

}  // namespace qorvane::agents
