#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/scope.hpp"

/// The slots that background agents run in, and the lease under which the primary agent runs.
namespace qorvane::runtime {

inline constexpr int max_concurrent_agents = 8;

/// Called exactly once: true when the agent holds a slot and runs now, false when it was cancelled.
using StartCallback = std::function<void(bool admitted)>;

/// With a free slot the callback runs on the calling thread; in every other case on a new one.
void schedule_agent(const std::string& id, StartCallback start);
void mark_agent_finished(const std::string& id, const std::string& result = {}, const std::string& error = {});
/// Starts the queued agents that can run now.
void pump_queue();

/// A running agent gives its slot back while it waits for children, and takes one again regardless of the limit.
void enter_waiting(const std::string& id);
void exit_waiting(const std::string& id);
/// Both of the above, around a scope.
ScopeExit waiting_scope(const std::string& id);

/// `status`, `running_count`, `max_concurrent` and, while queued, `queue_position`.
Json scheduler_status(const std::string& id);

/// Stops the agent and all below it, and cancels those of them that wait for a slot. False when unknown.
bool abort_agent(const std::string& id);

/// Holds back, on this thread and for its life, the cancels that `abort_agent` sends to the instances that run
/// jobs of the agents it stops, and sends them as it ends. A caller that stops agents under the registry lock makes
/// one before it takes that lock: the adoption service's lock comes first, and its calls wait on another instance.
class HeldJobCancels {
 public:
  HeldJobCancels();
  ~HeldJobCancels();
  HeldJobCancels(const HeldJobCancels&) = delete;
  HeldJobCancels& operator=(const HeldJobCancels&) = delete;

 private:
  bool outermost_;  ///< one inside another leaves the sending to the outer one
};

/// Takes the lease for one turn; refused while the agent works or the account is being switched.
Outcome begin_primary_run(const std::string& id = "primary");

struct RunEnd {
  std::string reply;  ///< empty keeps the last one
  std::string error;
  bool aborted = false;
};
void finish_primary_run(const std::string& id = "primary", const RunEnd& end = {});
/// Hands a further instruction to the primary agent's running turn.
Outcome queue_primary_message(const std::string& id, const std::string& message);

}  // namespace qorvane::runtime
