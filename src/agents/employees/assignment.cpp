/*
 * Gives a persistent employee one task at a time and follows it to its end.
 * `start_agent_assignment` checks, admits and launches; an `AssignmentRun` then executes in the
 * background and closes the assignment through `finish`. The employee's `assignment_lock` covers
 * check and admission together, and later the ending with its callback, so a start cannot slip in
 * between. The registry lock is taken inside it, for short reads and writes of the shared fields,
 * and that order has to be kept.
 */
#include "agents/employees/assignment.hpp"

#include "agents/employees/store.hpp"
#include "agents/lifecycle.hpp"
#include "base/hash.hpp"
#include "engine/agent_loop.hpp"
#include "foundation/admission.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/diagnostics.hpp"
#include "runtime/inbox.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/seams.hpp"
#include "runtime/terminals.hpp"

namespace qorvane::agents {
namespace {

using runtime::AgentAssignment;
using runtime::AgentInfo;
using runtime::AgentPtr;
using runtime::AgentStatus;
using runtime::guarded;

template <class... Args>
AssignmentStart refuse(fmt::format_string<Args...> pattern, Args&&... args) {
  return {Outcome::failure(fmt::format(pattern, std::forward<Args>(args)...))};
}

/// Why the employee cannot take the work now; no value when it can.
std::optional<AssignmentStart> refusal(const AgentInfo& employee, const AssignmentRequest& request) {
  // Held for the whole function so that the answer rests on one consistent view of the employee.
  // The caller also holds `assignment_lock`, which keeps another start from being admitted between
  // this answer and `admit`.
  const auto lock = runtime::lock_registry();
  if (!employee.remote_terminal.empty())
    return refuse("Linked Agents must execute through /station in their owning terminal.");
  if (employee.lifecycle_terminated) return refuse("Agent '{}' has been terminated.", employee.id);
  if (!runtime::is_employee(employee.role)) {
    return refuse("Agent '{}' has role '{}' and cannot start a persistent employee assignment.", employee.id,
                  to_string(employee.role));
  }
  if (request.task.empty()) return refuse("Assignment task cannot be empty.");
  if (employee.deployment_pending) return refuse("Agent deployment is in progress.");
  // An empty `expected_parent_id` skips this test. Otherwise the request holds only while the same
  // manager is still in place: expecting "m1" when the parent is now "m2" is refused, and so is a
  // manager that has been stopped.
  if (const std::string& manager = request.expected_parent_id;
      !manager.empty() && (employee.parent_id != manager || runtime::is_stopped(runtime::get_agent(manager)))) {
    return refuse("Manager changed or was cancelled before admission.");
  }
  const auto& active = employee.active_assignment;
  // Either sign of work is enough to refuse. An employee may be working with no active assignment,
  // and then the message carries no id.
  if (!active && !runtime::is_working(employee.status)) return std::nullopt;
  const std::string suffix = active ? fmt::format(" ({})", active->id) : "";
  // The active assignment goes back with the failure, so the caller can see what occupies the
  // employee.
  return AssignmentStart{refuse("Agent '{}' is already working{}.", employee.id, suffix).outcome, active};
}

// Starts from a fresh state and carries over only the listed keys, so that nothing else from the
// previous assignment leaks into this one. The home terminal's last directory is a fallback: it is
// used only when the employee has no deployment terminal and no `_task_cwd` was carried over.
runtime::StatePtr state_for(const AgentInfo& employee, const AgentAssignment& assignment, bool deployed) {
  const auto state = runtime::AgentState::fresh();
  for (const char* key : {"_task_cwd", "_session_id", "_tool_allowlist", "_persisted_employee"}) {
    if (employee.state->has(key)) state->set(key, employee.state->get(key));
  }
  const auto home = runtime::get_terminal(employee.home_terminal);
  if (!deployed && home && !home->last_cwd.empty() && !state->flag("_task_cwd"))
    state->set("_task_cwd", home->last_cwd);
  state->merge(Json::object({{"_assignment_id", assignment.id}, {"_assignment_task", assignment.task}}));
  if (!employee.profile.specialist_role.empty()) state->set("_role_name", employee.profile.specialist_role);
  return state;
}

/// Makes the task the employee's active assignment, with a state and a history of its own.
AgentAssignment admit(AgentInfo& employee, const std::string& task, const std::string& terminal) {
  const auto lock = runtime::lock_registry();
  const AgentAssignment assignment{.id = "job-" + random_hex(10),
                                   .task = task,
                                   .terminal_name = or_default(terminal, "temporary:" + employee.id),
                                   .created_at = unix_time()};
  employee.active_assignment = assignment;
  // A leftover abort from an earlier assignment would otherwise make `record_end` mark this one
  // aborted, however it went.
  employee.abort_event.clear();
  if (employee.status == AgentStatus::aborted) employee.status = AgentStatus::idle;
  // `state_for` reads the old state through the employee, and it finishes before its result
  // replaces that state.
  employee.state = state_for(employee, assignment, !terminal.empty());
  employee.chat_history = runtime::ChatHistory::create();
  employee.chat_history->append_user(task);
  return assignment;
}

/// An admitted assignment, from the queue to the history.
struct AssignmentRun {
  AgentPtr employee;
  AssignmentRequest request;
  AgentAssignment admitted;

  // Both branches end in `finish`, which frees the employee; a way out that missed it would leave
  // the employee busy for good. Failures become the error text instead of leaving the background
  // task.
  void operator()(bool has_slot) const {
    if (!has_slot) return finish({}, cancelled_while_queued);
    std::string reply;
    std::string error;
    try {
      const engine::TurnResult result = run_turn();
      reply = engine::harvest_agent_reply(&result, *guarded(employee->chat_history));
      // An unsuccessful turn after an abort gets no error text, since `record_end` takes the
      // aborted status from the event itself.
      if (!result.success() && !employee->abort_event.is_set()) error = engine::describe_exit_reason(result);
    } catch (const Interrupted&) {
      // Setting the event is how an interruption reaches `record_end`; with an empty error alone
      // the assignment would pass as completed.
      employee->abort_event.set();
    } catch (const std::exception& failure) {
      error = describe(failure);
    }
    finish(reply, error);
  }

  void announce(std::string type, std::string summary, std::string detail, std::string status) const {
    publish_event(employee, {.event_type = std::move(type),
                             .run_id = admitted.id,
                             .summary = std::move(summary),
                             .detail = std::move(detail),
                             .status = std::move(status)});
  }

  // Marks the assignment as running in a short locked block, so that the registry is not held
  // during the agent loop, which can take long.
  engine::TurnResult run_turn() const {
    {
      const auto lock = runtime::lock_registry();
      if (auto& active = employee->active_assignment) {
        active->status = "running";
        active->started_at = unix_time();
      }
    }
    announce("agent_started", admitted.task, {}, "running");
    // Shows events in the Agents view and forwards them to the caller, each guarded by itself: a
    // failure in one does not keep events from the other or end the run. Id and callback are
    // captured by value, so the relay does not depend on this object.
    const auto relay = [id = employee->id, forward = request.events_cb](const runtime::LoopEvents& events) {
      best_effort("show assignment events in the Agents view", [&] { runtime::ui_hub().ingest(events); });
      try {
        if (forward) forward(events);
      } catch (const std::exception& error) {
        runtime::diag("external_agent_events_failed", Json::object({{"agent_id", id}, {"error", error.what()}}));
      }
    };
    const ScopeExit bound = runtime::thread_agent(employee->id);
    return engine::run_agent_loop({.deps = request.deps,
                                   .input = admitted.task,
                                   .session = request.session,
                                   .state = guarded(employee->state),
                                   .chat_history = guarded(employee->chat_history),
                                   .events_cb = relay,
                                   .depth = std::max(1, guarded(employee->depth)),
                                   .agent_id = employee->id});
  }

  /// Moves the assignment into the history and frees the employee, as one step for whoever watches.
  AgentAssignment record_end(const std::string& result, const std::string& error) const {
    const auto lock = runtime::lock_registry();
    // Taking the assignment out is what frees the employee. The admitted copy stands in when the
    // active one is already gone, so the history still gets an entry.
    AgentAssignment assignment = std::exchange(employee->active_assignment, std::nullopt).value_or(admitted);
    // An abort outranks an error: with error text and the event set, the status is aborted and the
    // text is still recorded. With neither, the idle employee's assignment is called "completed".
    AgentStatus status = error.empty() ? AgentStatus::idle : AgentStatus::error;
    if (employee->abort_event.is_set()) status = AgentStatus::aborted;
    assignment.status = status == AgentStatus::idle ? "completed" : to_string(status);
    assignment.completed_at = unix_time();
    assignment.result = result;
    assignment.error = error;

    mark_finished(employee, result, error);
    // Set after `mark_finished`, so that the status worked out above is the one that stands when
    // the lock is released.
    employee->status = status;
    auto& history = employee->assignment_history;
    history.push_back(assignment);
    // One entry is added per ending, so dropping one from the front, the oldest, is enough to hold
    // the limit.
    if (history.size() > assignments_kept) history.erase(history.begin());
    return assignment;
  }

  void finish(const std::string& result, const std::string& error) const {
    // Held until the callback has returned, so the next assignment cannot be admitted before the
    // caller has heard of this one's end. An exception from the callback is logged and does not
    // stop the steps that follow.
    std::unique_lock work_lock(employee->assignment_lock);
    const AgentAssignment ended = record_end(result, error);
    try {
      if (request.on_finished) request.on_finished(ended);
    } catch (const std::exception& failure) {
      runtime::diag("assignment_finish_callback_failed",
                    Json::object({{"agent_id", employee->id}, {"error", failure.what()}}));
    }
    work_lock.unlock();

    const std::string detail = or_default(error, result);
    announce(ended.status == "completed" ? "agent_done" : "agent_" + ended.status, or_default(detail, ended.task),
             detail, ended.status);
    if (!guarded(employee->lifecycle_terminated))
      runtime::save_agent_or_warn(employee, "save_agent_state(assignment finish)");
    // Comes last, when this assignment no longer occupies the employee and the lock is free, so
    // that unread events can lead to new work.
    runtime::wake_for_unread_events(employee->id);
  }
};

// Saves and announces before scheduling, because the run may begin at once on another thread and
// its "agent_started" must follow "user_message". If scheduling fails, the run is finished here,
// or the employee would stay occupied by work that nobody does.
AssignmentStart launch(const AssignmentRun& run) {
  runtime::save_agent_or_warn(run.employee, "save_agent_state(spawn employee)");
  run.announce("user_message", run.admitted.task, run.admitted.task, "accepted");
  const Outcome started = schedule_in_background(run.employee, "qorvane-assignment-" + run.admitted.id, run);
  if (!started) {
    const std::string error = "Failed to start assignment thread: " + started.message;
    run.finish({}, error);
    return {Outcome::failure(error), run.admitted};
  }
  return {Outcome::success(fmt::format("Assignment {} started for {}.", run.admitted.id, guarded(run.employee->name))),
          run.admitted};
}

}  // namespace

AssignmentStart start_agent_assignment(AssignmentRequest request) {
  // Lives until the function returns, so admission is held through the launch and not just while
  // it is tested.
  const foundation::accounts::Admission admission;
  if (!admission) return refuse(foundation::accounts::switch_in_progress);
  foundation::maybe_warn_bounded_mode();
  if (!runtime::seams().terminal_controller->local_admission_allowed())
    return refuse("This terminal is controlled; assign work from its controller.");
  const AgentPtr employee = runtime::get_agent(request.agent_id);
  if (!employee) return refuse("Agent '{}' not found.", request.agent_id);
  // Trimmed before `refusal`, so a task of blanks is caught there as empty.
  request.task = trim(request.task);

  std::unique_lock work_lock(employee->assignment_lock);
  if (auto refused = refusal(*employee, request)) return *refused;
  const std::string terminal = runtime::agent_deployment_terminal(employee);
  // An empty name means that the employee is not deployed, which is fine. A named terminal has to
  // be live, and one that is gone for good is also unregistered, after the lock has been released.
  if (const runtime::SessionPtr session = runtime::terminal_session(terminal);
      !terminal.empty() && !runtime::is_live(session)) {
    work_lock.unlock();
    if (runtime::is_gone(session)) runtime::unregister_terminal(terminal);
    return refuse("Agent '{}' deployment terminal '{}' is not running.", employee->id, terminal);
  }
  AgentAssignment assignment = admit(*employee, request.task, terminal);
  // Released before the launch because a failed launch calls `finish`, which takes the same lock.
  // The employee stays reserved meanwhile: `admit` has set the active assignment, so another start
  // is refused.
  work_lock.unlock();
  return launch({employee, std::move(request), std::move(assignment)});
}

// Words a terminal event as a task. The event's name is read from `type`, or from `kind` when that
// is absent; whatever is not an exit is described as a watch pattern match.
std::string wake_task(const Json& message) {
  const std::string terminal = message["terminal"].str_or("?");
  if (message["type"].str_or(message["kind"].str()) == "terminal.exit") {
    return fmt::format("Terminal '{}' exited (returncode={}). Check its output and take any needed follow-up action.",
                       terminal, message["returncode"].literal());
  }
  return fmt::format("Terminal '{}' triggered watch pattern {}: {}. Inspect and respond as needed.", terminal,
                     quote_literal(message["pattern"].text()), message["line"].str_or(message["text"].str()));
}

}  // namespace qorvane::agents
