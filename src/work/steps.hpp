#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "work/work_graph.hpp"

/// The steps of a work item and the dependencies between them.
namespace qorvane::work {

enum class StepStatus { pending, in_progress, blocked, completed, skipped, deleted };
std::string_view to_string(StepStatus status);
std::optional<StepStatus> parse_step_status(std::string_view text);

struct Step {
  std::string work_id;
  std::string id;  ///< "3", or "s3" for a session-only step
  std::string subject;
  std::string description;
  StepStatus status = StepStatus::pending;
  int progress = 0;
  std::string parent_id;
  std::string owner_agent_id;
  std::string parent_agent_id;
  Json metadata = Json::object();
  Strings notes;
  bool session_only = false;
  double created_at = 0;
  double updated_at = 0;
  std::string session_id;
  Strings blocked_by;
  Strings blocks;
  Strings children;

  /// Neither completed, skipped nor deleted.
  bool is_open() const;
  /// The number in its id.
  int64_t number() const;
  /// The task record that tools return and sessions store.
  Json to_json() const;
};
using Steps = std::vector<Step>;
Json::Array to_json(const Steps& steps);
size_t count_closed(const Steps& steps);
/// Null when it is not among them.
const Step* find_step(const Steps& steps, std::string_view id);
/// The step's blockers that `steps` does not show as closed.
Strings open_blockers(const Step& step, const Steps& steps);

struct NewStep {
  std::string subject;
  std::string description;
  Json metadata;
  bool session_only = false;
  std::string parent_id;  ///< hierarchy only: it blocks nothing
  std::string owner_agent_id;
  std::string parent_agent_id;
  std::string id;  ///< empty: the next free one
};
Step create_step(const std::string& work_id, const NewStep& step, const Path& cwd = {});

/// What is given changes; the rest stays.
struct StepChange {
  std::optional<StepStatus> status;
  std::optional<std::string> subject;
  std::optional<std::string> description;
  std::optional<int64_t> progress;  ///< held within 0 to 100, where 100 completes the step
  std::string note;                 ///< appended
  Json metadata;                    ///< merged
};
/// Throws WorkGraphConflict for a transition that is not allowed or that a blocker forbids.
Step update_step(const std::string& work_id, const std::string& step_id, const StepChange& change,
                 const Path& cwd = {});

/// `step_id` cannot start before `blocker_id` is closed. Cycles are refused.
void add_dependency(const std::string& work_id, const std::string& step_id, const std::string& blocker_id,
                    const Path& cwd = {});
void remove_dependency(const std::string& work_id, const std::string& step_id, const std::string& blocker_id,
                       const Path& cwd = {});

/// In order of creation.
Steps list_steps(const std::string& work_id, const Path& cwd = {}, bool include_deleted = false);
/// Erases the item's session-only steps for good.
void drop_session_steps(const std::string& work_id, const Path& cwd = {});

}  // namespace qorvane::work
