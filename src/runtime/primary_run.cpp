/*
 * Guards the start and end of a primary agent's run and takes in messages while it works. A start
 * claims the agent by setting its status, which makes a second start fail and lets messages be
 * queued until the finish sets a resting status. All three steps test or change that status under
 * the registry lock.
 */
#include "foundation/admission.hpp"
#include "runtime/agents.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/seams.hpp"
#include "safety/secret_guard.hpp"

namespace qorvane::runtime {
namespace {

Outcome refuse(const std::string& id, std::string_view state) {
  return Outcome::failure(fmt::format("Agent '{}' is {}.", id, state));
}

}  // namespace

Outcome begin_primary_run(const std::string& id) {
  // Held until the function returns. It comes before the agent's `assignment_lock` and the
  // registry lock to keep the documented order of locks.
  const foundation::accounts::Admission admission;
  if (!admission) return Outcome::failure(foundation::accounts::switch_in_progress);
  if (!seams().terminal_controller->local_admission_allowed())
    return Outcome::failure("This terminal is controlled; assign work from its controller or /term release.");
  const AgentPtr agent = get_agent(id);
  if (!agent) return refuse(id, "not available");

  const std::lock_guard work_lock(agent->assignment_lock);
  const RegistryLock lock = lock_registry();
  if (agent->lifecycle_terminated) return refuse(id, "not available");
  if (agent->role != AgentRole::primary) return refuse(id, "not primary");
  if (is_working(agent->status)) return refuse(id, "already running");
  // Claims the agent while both locks are held, so two callers cannot both pass the checks above.
  // An error or abort left from the last run is cleared with it.
  agent->status = AgentStatus::thinking;
  agent->error.clear();
  agent->abort_event.clear();
  return Outcome::success();
}

void finish_primary_run(const std::string& id, const RunEnd& end) {
  const AgentPtr agent = get_agent(id);
  if (!agent) return;
  const std::lock_guard work_lock(agent->assignment_lock);
  const RegistryLock lock = lock_registry();
  // A run that ends without a reply leaves the previous one in place.
  if (!end.reply.empty()) agent->last_reply = end.reply;
  agent->error = end.error;
  agent->status = end.error.empty() ? AgentStatus::idle : AgentStatus::error;
  // An abort outranks an error in the status, though the error text is kept.
  if (end.aborted) agent->status = AgentStatus::aborted;
}

Outcome queue_primary_message(const std::string& id, const std::string& message) {
  if (std::string objection = safety::input_error(message); !objection.empty())
    return Outcome::failure(std::move(objection));
  if (!seams().terminal_controller->local_admission_allowed())
    return Outcome::failure("This terminal is controlled; append instructions from its controller.");
  // Held over both the check and the push, so the run cannot be marked finished between them.
  const RegistryLock lock = lock_registry();
  const AgentPtr agent = get_agent(id);
  if (!agent || agent->lifecycle_terminated) return refuse(id, "not available");
  if (agent->role != AgentRole::primary || !is_working(agent->status)) return refuse(id, "not running");
  agent->message_queue->push(trim(message));
  return Outcome::success(fmt::format("Queued for {}.", or_default(agent->name, id)));
}

}  // namespace qorvane::runtime
