#pragma once

#include <string>
#include <vector>

#include "base/files.hpp"

/// Reclaims the worktrees of processes that have died. Their work is saved as patches first, under
/// `.qorvane/worktrees/.reaped/`, and a worktree whose work cannot be saved stays.
namespace qorvane::agents {

struct SweepResult {
  std::vector<Path> reaped;
  std::vector<Path> kept;
  std::vector<Path> archived;
  std::vector<Path> roots;
  std::string error;
};

/// Sweeps the repository around `base_cwd` and every other that has had a worktree. Runs no program
/// unless there is an orphan.
SweepResult reap_all_worktree_roots(const Path& base_cwd);

}  // namespace qorvane::agents
