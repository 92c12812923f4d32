#pragma once

#include <optional>
#include <string>
#include <vector>

#include "work/revisions.hpp"

/// Plan mode: a flag of the working directory under which the model explores and writes a plan, and
/// changes nothing until the user has approved it.
namespace qorvane::work::plan_mode {

struct Plan {
  WorkItem work;  ///< `review_pending` once submitted
  Path file;      ///< the current revision, as Markdown
};

bool is_plan_mode();
/// On, but still waiting for its task.
bool is_pending_task();
/// True while plan mode is off.
bool is_tool_allowed(std::string_view name);
/// Empty while plan mode is off.
std::string get_plan_prompt();

/// Turns plan mode on; the next task is the one to plan.
void arm_plan_mode();
/// Turns plan mode on with a new work item and a template as its first revision.
Plan enter_plan_mode(const std::string& task, const std::string& session_id = {});
/// Turns plan mode off. The plan stays in the work graph, unapproved.
void exit_plan_mode();
/// Turns plan mode on again for an item that has a plan, to go on revising it.
void resume_plan(const WorkItem& work);

std::optional<Plan> get_current_plan();
/// Adds a revision. False without a current plan and on any failure.
bool update_plan(const std::string& content);
/// A plan by work item id or file name; the current one for an empty name.
std::optional<std::string> read_plan(const std::string& name = {});

struct Review {
  WorkItem work;
  Revision revision;
  Steps steps;
};
/// Submits the current revision, unless it already waits for review. No value, and the reason in
/// `refusal`, when it is not ready.
std::optional<Review> submit_current_plan(std::string* refusal = nullptr);
/// Approves exactly what was reviewed and turns plan mode off. Throws WorkGraphConflict when the plan has changed.
void approve_plan(const Review& review);

struct SavedPlan {
  std::string name;
  std::string title;
  Path file;
  double mtime = 0;
  int64_t size = 0;
  std::string status;  ///< empty for a file that no work item of this project names
  int64_t revision = 0;
};
/// Newest first.
std::vector<SavedPlan> list_plans();

}  // namespace qorvane::work::plan_mode
