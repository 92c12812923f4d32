#pragma once

#include <optional>
#include <string>

#include "agents/branches/branch.hpp"
#include "agents/contract/contract.hpp"
#include "runtime/loop_deps.hpp"
#include "runtime/loop_events.hpp"

/// Disposable children: each runs the engine on a thread of its own, in its own worktree where
/// there is a repository, and leaves one report in its parent's inbox.
namespace qorvane::agents {

/// Who delegates, and what its children run with.
struct Spawner {
  std::string parent_id;
  runtime::DepsPtr deps;
  Json session = Json::object();
  runtime::EventsCallback events_cb;  ///< called on the children's threads
};

struct ChildSpec {
  std::string task;
  std::string name;  ///< made unique; empty: after the role, else "AI-<n>"
  std::string role;
  std::string spawn_context;         ///< put above the task
  std::optional<Contract> contract;  ///< added to the role's own
  /// Laid over the child's state. A `cwd` here rules a worktree out; `_require_worktree` insists on one.
  Json state_overrides = Json::object();
  std::string group_id;
  int concurrency_limit = 0;  ///< slots that the group may hold at once; 0 for no limit
  bool report_to_parent = true;
};

/// Returns the child's id at once, also when it could not start, which its report then explains.
/// Empty when the parent is gone, stopped or at the depth limit.
std::string spawn_subagent(const Spawner& spawner, ChildSpec spec);

struct Batch {
  BranchPtr branch;
  Strings child_ids;  ///< of those that were spawned, in order
};

/// Spawns the children as the members of one supervised branch.
Batch spawn_subagents_parallel(const Spawner& spawner, std::vector<ChildSpec> specs);

}  // namespace qorvane::agents
