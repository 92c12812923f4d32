#pragma once

#include <string>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "runtime/loop_deps.hpp"

/// The worker that each lab hands a branch to: a sub-agent of the current agent that reports to nobody, marked in
/// its state as the lab's, and whose end a background watcher records on the branch.
namespace qorvane::labs {

struct WorkerSpec {
  runtime::DepsPtr deps;
  Json session;  ///< the sign-in record
  std::string task;
  std::string name;
  Json state_overrides;  ///< the lab's marks: which branch, which root
};

/// The new agent's id; empty when no agent is current or the child could not start.
std::string spawn_worker(const WorkerSpec& spec);

/// How a worker ended: its last reply, and whether it finished rather than failed, stopped or ran out of time.
struct WorkerEnd {
  std::string reply;
  bool done = false;
};
WorkerEnd wait_for_worker(const std::string& worker_id, Seconds timeout);

}  // namespace qorvane::labs
