#pragma once

#include <functional>
#include <optional>
#include <string>

#include "runtime/agent_info.hpp"
#include "runtime/loop_deps.hpp"
#include "runtime/loop_events.hpp"

/// One task for a hired employee, run as one turn in the background.
namespace qorvane::agents {

struct AssignmentRequest {
  std::string agent_id;
  std::string task;
  runtime::DepsPtr deps;
  Json session = Json::object();
  /// Given the run's events after the event hub has taken them.
  runtime::EventsCallback events_cb;
  /// The manager that routed the work: it must still be the employee's parent, and alive.
  std::string expected_parent_id;
  /// Called under the employee's `assignment_lock`.
  std::function<void(const runtime::AgentAssignment&)> on_finished;
};

struct AssignmentStart {
  Outcome outcome;
  /// The new assignment, or the one that the employee is busy with.
  std::optional<runtime::AgentAssignment> assignment;
};

/// Every refusal is an answer, and every later failure becomes the assignment's error.
AssignmentStart start_agent_assignment(AssignmentRequest request);

/// The task of an employee that a watched terminal's message has woken.
std::string wake_task(const Json& message);

}  // namespace qorvane::agents
