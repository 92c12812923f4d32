/*
 * Decides which agents may run now, and queues the others until a slot is free. An agent holds a
 * slot while it runs and gives it up when it finishes or waits; each release is followed by a pass
 * over the queue. A start callback receives true once its agent has a slot and false if the agent
 * will not run. The tables change under the registry lock, while closing sessions and cancelling
 * remote jobs come after this code has released it.
 */
#include "runtime/scheduler.hpp"

#include <optional>
#include <vector>

#include "runtime/agents.hpp"
#include "runtime/seams.hpp"
#include "runtime/tables.hpp"

namespace qorvane::runtime {
namespace {

using detail::QueuedStart;
using detail::tables;

struct JobCancel {
  std::string agent_id;
  std::string job_id;
};
/// The cancels held back on this thread, while a `HeldJobCancels` lives there.
thread_local std::optional<std::vector<JobCancel>> held_cancels;

void cancel_job(const JobCancel& cancel) {
  best_effort("cancel a terminal job",
              [&] { seams().terminal_controller->cancel_job(cancel.agent_id, cancel.job_id); });
}

// Checks the overall limit, then the agent's group. With a group limit of 2 and two members
// holding slots, a third must wait even if other slots are free. No group, or a limit of 0 or
// less, means no group check.
bool has_capacity(const AgentInfo& agent) {
  if (tables().running_count >= max_concurrent_agents) return false;
  if (agent.group_id.empty() || agent.concurrency_limit <= 0) return true;
  const auto holders = std::ranges::count_if(
      tables().agents, [&](const AgentPtr& other) { return other->slot_held && other->group_id == agent.group_id; });
  return holders < agent.concurrency_limit;
}

void take_slot(AgentInfo& agent) {
  agent.status = AgentStatus::running;
  // An agent that already holds a slot is not counted twice.
  if (!std::exchange(agent.slot_held, true)) ++tables().running_count;
}

bool is_cancelled(const AgentPtr& agent) {
  return is_stopped(agent) || agent->status == AgentStatus::aborted ||
         (!agent->parent_id.empty() && is_stopped(get_agent(agent->parent_id)));
}

void collect_subtree(const AgentPtr& agent, std::vector<AgentPtr>& subtree) {
  // Skipping agents already collected also ends the recursion if the child links form a loop.
  if (!agent || has_item(subtree, agent)) return;
  subtree.push_back(agent);
  for (const std::string& child : agent->child_ids) collect_subtree(get_agent(child), subtree);
}

}  // namespace

void schedule_agent(const std::string& id, StartCallback start) {
  RegistryLock lock = lock_registry();
  const AgentPtr agent = get_agent(id);
  if (is_cancelled(agent)) {
    detail::call_in_background(std::move(start), false);
  } else if (has_capacity(*agent)) {
    take_slot(*agent);
    // Released first, so that a long start callback does not run under the lock taken here.
    lock.unlock();
    start(true);
  } else {
    agent->status = AgentStatus::queued;
    tables().wait_queue.push_back({id, std::move(start)});
  }
}

void pump_queue() {
  const RegistryLock lock = lock_registry();
  // Takes the whole queue and puts back, in order, those that still cannot run. An agent held up
  // by its group's limit thus keeps its place without blocking later ones from other groups.
  for (QueuedStart& entry : std::exchange(tables().wait_queue, {})) {
    const AgentPtr agent = get_agent(entry.agent_id);
    const bool wanted = !is_stopped(agent) && agent->status == AgentStatus::queued;
    if (wanted && !has_capacity(*agent)) {
      tables().wait_queue.push_back(std::move(entry));
      continue;
    }
    if (wanted) take_slot(*agent);
    // Entries that are no longer wanted are told so with false instead of being dropped silently.
    detail::call_in_background(std::move(entry.start), wanted);
  }
}

void mark_agent_finished(const std::string& id, const std::string& result, const std::string& error) {
  const RegistryLock lock = lock_registry();
  if (const AgentPtr agent = get_agent(id)) {
    // The slot must be free before `pump_queue` runs, or the next agent would find no room.
    detail::release_slot(*agent);
    agent->status = agent->abort_event.is_set() ? AgentStatus::aborted : AgentStatus::done;
    if (!error.empty()) agent->status = AgentStatus::error;
    agent->result = result;
    agent->error = error;
  }
  pump_queue();
  prune_finished_subagents();
}

// Gives up the slot for the wait. Otherwise agents waiting for queued ones could hold every slot,
// and none would ever go on.
void enter_waiting(const std::string& id) {
  const RegistryLock lock = lock_registry();
  const AgentPtr agent = get_agent(id);
  if (!agent || agent->status != AgentStatus::running || !agent->slot_held) return;
  agent->status = AgentStatus::waiting;
  detail::release_slot(*agent);
  pump_queue();
}

// Takes a slot without asking for capacity, so the count may pass the limit for a while; queued
// agents then wait until it drops below. An agent aborted during its wait is no longer `waiting`
// and gets no slot.
void exit_waiting(const std::string& id) {
  const RegistryLock lock = lock_registry();
  const AgentPtr agent = get_agent(id);
  if (agent && agent->status == AgentStatus::waiting) take_slot(*agent);
}

ScopeExit waiting_scope(const std::string& id) {
  enter_waiting(id);
  return ScopeExit([id] { exit_waiting(id); });
}

Json scheduler_status(const std::string& id) {
  const RegistryLock lock = lock_registry();
  const AgentPtr agent = get_agent(id);
  if (!agent) return Json::object({{"status", "unknown"}});
  Json status = Json::object({{"status", to_string(agent->status)}});
  if (agent->status == AgentStatus::queued) {
    const auto& queue = tables().wait_queue;
    const auto place = std::ranges::find(queue, id, &QueuedStart::agent_id);
    // Positions start at 1; null means the agent is marked queued but has no entry.
    status.set("queue_position", place == queue.end() ? Json() : Json(place - queue.begin() + 1));
  }
  status.set("running_count", tables().running_count).set("max_concurrent", max_concurrent_agents);
  return status;
}

bool abort_agent(const std::string& id) {
  std::vector<AgentPtr> subtree;
  std::vector<SessionPtr> sessions;
  {
    const RegistryLock lock = lock_registry();
    collect_subtree(get_agent(id), subtree);
    for (const AgentPtr& agent : subtree) {
      agent->abort_event.set();
      // Moved out of the record under the lock and closed later, outside it.
      if (agent->ephemeral_session) sessions.push_back(std::move(agent->ephemeral_session));
      // One that is running keeps its status until its turn has seen the event.
      if (has_item(std::array{AgentStatus::idle, AgentStatus::queued, AgentStatus::waiting}, agent->status))
        agent->status = AgentStatus::aborted;
    }
    // Queued agents in the subtree are now `aborted`, so this pass removes their entries and calls
    // their callbacks with false.
    pump_queue();
  }
  for (const AgentPtr& agent : subtree) {
    if (const auto job = guarded(agent->active_assignment); job && !guarded(agent->remote_terminal).empty()) {
      JobCancel cancel{.agent_id = agent->id, .job_id = job->id};
      // Held back if a `HeldJobCancels` lives on this thread, else sent at once.
      held_cancels ? held_cancels->push_back(std::move(cancel)) : cancel_job(cancel);
    }
  }
  detail::close_sessions(sessions);
  return !subtree.empty();
}

HeldJobCancels::HeldJobCancels() : outermost_(!held_cancels) {
  if (outermost_) held_cancels.emplace();
}

// Only the outermost holder sends the cancels; nested ones leave them to it. The list is emptied
// first, which ends the holding before the first cancel goes out.
HeldJobCancels::~HeldJobCancels() {
  if (!outermost_) return;
  const std::vector<JobCancel> cancels = std::exchange(held_cancels, std::nullopt).value_or(std::vector<JobCancel>{});
  for (const JobCancel& cancel : cancels) cancel_job(cancel);
}

}  // namespace qorvane::runtime
