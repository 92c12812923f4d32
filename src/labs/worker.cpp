/*
 * Starts a sub-agent under the current agent and later reads how it ended; an empty id or an empty
 * WorkerEnd stands for no result.
 */
#include "labs/worker.hpp"

#include "agents/children/progress.hpp"
#include "agents/children/spawn.hpp"
#include "base/text.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/registry_lock.hpp"

namespace qorvane::labs {

std::string spawn_worker(const WorkerSpec& spec) {
  const runtime::AgentPtr parent = runtime::get_current_agent();
  if (!parent) return "";
  return agents::spawn_subagent(
      {.parent_id = parent->id, .deps = spec.deps, .session = spec.session},
      {.task = spec.task, .name = spec.name, .state_overrides = spec.state_overrides, .report_to_parent = false});
}

WorkerEnd wait_for_worker(const std::string& worker_id, Seconds timeout) {
  const runtime::AgentPtr ended = agents::wait_for_agent(worker_id, {.timeout = timeout});
  if (!ended) return {};
  // Held while reply and status are copied, so that both describe the same moment.
  const auto lock = runtime::lock_registry();
  // `result` stands in when there is no last reply.
  return {.reply = trim(or_default(ended->last_reply, ended->result)),
          .done = ended->status == runtime::AgentStatus::done};
}

}  // namespace qorvane::labs
