#pragma once

#include <optional>
#include <string>

#include "agents/children/spawn.hpp"
#include "agents/worktree/worktree.hpp"
#include "runtime/agent_info.hpp"

namespace qorvane::agents {

/// A registered child with all that its thread needs.
struct ChildRun {
  runtime::AgentPtr child;
  Spawner spawner;
  ChildSpec spec;
  std::string input;  ///< the task with its context, role and contract
  std::optional<WorktreeInfo> worktree;

  /// Leaves the message in the parent's inbox, if the parent wants one.
  void report(const Json& message) const;
};

/// Queues the child. In the background it runs its loop, has its contract verified once, merges its
/// worktree back and reports.
void start_child(ChildRun run);

}  // namespace qorvane::agents
