#pragma once

#include <optional>
#include <string>

#include "work/steps.hpp"

/// Task lists: the steps of a session's active work item, as one agent sees them.
namespace qorvane::work {

QORVANE_ERROR(TaskStorageError, WorkGraphError);

struct TaskScope {
  Path cwd;  ///< empty: the process's
  std::string session_id;
  /// Empty: every agent's tasks. Steps without an owner, as a plan's are, show in the primary agent's list.
  std::string owner_agent_id;
  std::string parent_agent_id;
};

/// Opens a work item when the session has none. The owner comes from the scope. Throws TaskStorageError.
Step create_task(NewStep task, const TaskScope& scope);
/// A task that only this process lists.
Step create_session_task(const std::string& subject, const std::string& description, const TaskScope& scope);

/// Deleted ones included; session-only tasks first, then by number.
Steps list_tasks(const TaskScope& scope, std::optional<StepStatus> status = {});
std::optional<Step> get_task(const std::string& id, const TaskScope& scope);
/// Pending, with no open blocker.
Steps get_available_tasks(const TaskScope& scope);

struct TaskChange {
  StepChange fields;
  std::optional<NewStep> add_subtask;
  Strings add_blocks;
  Strings add_blocked_by;
  Strings remove_blocks;
  Strings remove_blocked_by;
};
struct TaskUpdate {
  Outcome outcome;
  std::optional<Step> task;
};
/// Subtask, dependencies, then fields; a refusal leaves the earlier of these done. Never throws.
TaskUpdate update_task(const std::string& id, const TaskChange& change, const TaskScope& scope);

/// The open tasks, for the model's live state; empty when there are none or they cannot be read.
std::string get_active_tasks_snapshot(const TaskScope& scope);

/// The records of the pending and running tasks, for saving with a session. Never throws.
Json::Array export_active_tasks(const Path& cwd, const std::string& session_id);
/// Replaces the session's session-only tasks with those among `tasks`. Returns their number, 0 on failure.
int import_session_tasks(const Json::Array& tasks, const Path& cwd, const std::string& session_id);
/// Takes over the session-only tasks that an earlier process left in a resumed work item.
void adopt_session_tasks(const std::string& work_id, const Path& cwd = {});
/// For a fresh session: drops its session-only tasks and leaves its work item.
void detach_active_tasks(const Path& cwd = {}, const std::string& session_id = {});

}  // namespace qorvane::work
