#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "work/work_graph.hpp"

/// Phase workflows: work that passes through fixed phases, each with its own instructions and tools.
/// The working directory has at most one, kept in a work item.
namespace qorvane::work::phases {

struct Phase {
  std::string name;
  std::string instructions;
  Strings allowed_tools;            ///< empty: all
  bool needs_confirmation = false;  ///< only the user ends it
  int max_loops = 0;                ///< 0: the usual limit
  Strings auto_spawn_roles;
};

struct WorkflowTemplate {
  std::string name;
  std::string description;
  std::vector<Phase> phases;
};
/// Sorted by name.
const std::vector<WorkflowTemplate>& list_workflow_templates();
/// Null when unknown.
const WorkflowTemplate* find_template(std::string_view name);

struct Workflow {
  std::string work_id;
  std::string description;
  const WorkflowTemplate* definition = nullptr;
  Strings summaries;                           ///< one for each finished phase
  std::map<std::string, std::string> spawned;  ///< the current phase's helpers, by role

  bool completed() const { return summaries.size() >= definition->phases.size(); }
  /// Null once it is completed.
  const Phase* current() const { return completed() ? nullptr : &definition->phases[summaries.size()]; }
};

std::optional<Workflow> get_active_workflow();
/// The phase that the active workflow is in; null without one.
const Phase* current_phase();

/// Throws ValueError for an unknown template.
Workflow start_workflow(const std::string& name, const std::string& description, const std::string& session_id);
/// Ends the current phase, whether or not it needs confirmation. Throws WorkGraphError when there is none.
Workflow advance_phase(const std::string& summary);
/// Gives the active workflow up. False when there is none.
bool end_workflow();
/// Makes a stored workflow the active one. False when the item holds none.
bool attach_workflow(const WorkItem& work);
/// Forgets the active workflow; it can be resumed from its work item.
void detach_active_workflow();

bool is_tool_allowed_in_workflow(std::string_view tool);
/// 0 for no limit of its own.
int get_phase_max_loops();
/// The roles that the current phase wants spawned and that have not been yet.
Strings get_auto_spawn_roles();
void mark_auto_spawned(const std::string& role, const std::string& child_id);
/// Empty without a current phase.
std::string render_workflow_section();

}  // namespace qorvane::work::phases
