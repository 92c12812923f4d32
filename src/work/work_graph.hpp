#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

/// The project's store of work items, `.qorvane/workgraph.db`. Plans, task lists and phase workflows
/// are views of it. An empty `cwd` is the process's; an empty session id stands for the project as a
/// whole. Reading never creates the database. Every operation may throw WorkGraphError.
namespace qorvane::work {

QORVANE_ERROR(WorkGraphError, Error);
/// The change is not allowed in the state that the item or step is in.
QORVANE_ERROR(WorkGraphConflict, WorkGraphError);

enum class WorkStatus { draft, review_pending, executing, verifying, completed, cancelled };
/// "DRAFT", "REVIEW_PENDING", ...
std::string_view to_string(WorkStatus status);

struct WorkItem {
  std::string id;
  std::string session_id;
  std::string objective;
  WorkStatus status = WorkStatus::draft;
  int64_t current_revision = 0;  ///< 0: it has no plan
  int64_t approved_revision = 0;
  std::string approved_sha;
  std::string workflow_template;  ///< empty: it is no phase workflow
  std::string workflow_phase;
  Json workflow_state;
  double created_at = 0;
  double updated_at = 0;

  bool is_closed() const { return status == WorkStatus::completed || status == WorkStatus::cancelled; }
  bool is_running() const { return status == WorkStatus::executing || status == WorkStatus::verifying; }
  /// Whether its objective was stated by the user, as a plan's or a workflow's is.
  bool has_own_objective() const { return current_revision > 0 || !workflow_template.empty(); }
};

/// Creates an item and makes it the session's active one.
WorkItem create_work(const std::string& objective, WorkStatus status, const Path& cwd = {},
                     const std::string& session_id = {});
std::optional<WorkItem> get_work(const std::string& work_id, const Path& cwd = {});
std::optional<WorkItem> get_active_work(const Path& cwd = {}, const std::string& session_id = {});
/// An empty id clears the choice. The item must exist and, with a session id, belong to that session.
void set_active_work(const std::string& work_id, const Path& cwd = {}, const std::string& session_id = {});
/// Makes the item nobody's active one. It can be resumed. Its session returns to the task list that it had before.
void leave_work(const std::string& work_id, const Path& cwd = {});
/// Moves an item into a session and makes it the active one there.
WorkItem resume_work(const std::string& work_id, const Path& cwd, const std::string& session_id);
/// Latest change first.
std::vector<WorkItem> list_work(const Path& cwd = {});
void update_work(const std::string& work_id, WorkStatus status, const Path& cwd = {});
void update_work_workflow(const std::string& work_id, const std::string& workflow_template, const std::string& phase,
                          const Json& state, const Path& cwd = {});

/// At the end of a completed task: closes the session's running item if none of its steps is open.
void complete_finished_work(const Path& cwd, const std::string& session_id);

struct WorkEvent {
  std::string type;  ///< such as "step.updated"
  Json detail;
  double at = 0;
};
/// The newest events of an item, oldest first.
std::vector<WorkEvent> work_history(const std::string& work_id, const Path& cwd = {}, int limit = 50);

}  // namespace qorvane::work
