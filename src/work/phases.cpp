#include "work/phases.hpp"

#include "base/lists.hpp"
#include "base/locked.hpp"
#include "work/graph_store.hpp"
#include "work/tool_sets.hpp"

namespace qorvane::work::phases {
namespace {

using Slot = std::optional<Workflow>;

Locked<std::map<Path, Slot>> by_directory;

Phase phase_from_json(const Json& record) {
  return {.name = record["name"].str(),
          .instructions = record["instructions"].str(),
          .allowed_tools = (record["read_only"].as_bool() ? tool_set("read_only") : record["allowed_tools"]).strings(),
          .needs_confirmation = record["exit_condition"].str() == "user_confirm",
          .max_loops = static_cast<int>(record["max_loops"].as_int()),
          .auto_spawn_roles = record["auto_spawn"].strings()};
}

Slot workflow_of(const std::optional<WorkItem>& work) {
  if (!work || work->workflow_template.empty() || work->status == WorkStatus::cancelled) return std::nullopt;
  Workflow workflow{work->id, work->objective, find_template(work->workflow_template),
                    work->workflow_state["summaries"].strings()};
  for (const auto& [role, child] : work->workflow_state["spawned"].members()) workflow.spawned[role] = child.str();
  return workflow.definition ? Slot(workflow) : std::nullopt;
}

void store(const Workflow& workflow) {
  Json spawned = Json::object();
  for (const auto& [role, child] : workflow.spawned) spawned.set(role, child);
  update_work_workflow(workflow.work_id, workflow.definition->name,
                       workflow.completed() ? "" : workflow.current()->name,
                       Json::object({{"summaries", workflow.summaries}, {"spawned", spawned}}));
}

/// Gives `use` the working directory's workflow under a lock. On first use that is the one in the
/// project's active work item.
template <class Use>
auto with_workflow(Use&& use) {
  const auto known = by_directory.lock();
  const auto [entry, is_new] = known->try_emplace(current_dir());
  Slot& slot = entry->second;
  if (is_new) best_effort("read the active workflow", [&] { slot = workflow_of(get_active_work()); });
  return use(slot);
}

/// Changes a copy, which becomes the active workflow once it is stored.
Workflow change_current_phase(const std::function<void(Workflow&)>& change) {
  return with_workflow([&](Slot& slot) {
    if (!slot || slot->completed()) throw WorkGraphError("no active workflow phase");
    Workflow changed = *slot;
    change(changed);
    store(changed);
    slot = changed;
    return changed;
  });
}

}  // namespace

const std::vector<WorkflowTemplate>& list_workflow_templates() {
  static const auto templates = [] {
    std::vector<WorkflowTemplate> all;
    for (const Json& record : data_json("work/workflows.json").items()) {
      all.push_back({record["name"].str(), record["description"].str()});
      for (const Json& phase : record["phases"].items()) all.back().phases.push_back(phase_from_json(phase));
    }
    std::ranges::sort(all, {}, &WorkflowTemplate::name);
    return all;
  }();
  return templates;
}

const WorkflowTemplate* find_template(std::string_view name) {
  const auto& templates = list_workflow_templates();
  return find_by(templates, &WorkflowTemplate::name, name);
}

std::optional<Workflow> get_active_workflow() {
  return with_workflow([](const Slot& slot) { return slot; });
}

const Phase* current_phase() {
  return with_workflow([](const Slot& slot) { return slot ? slot->current() : nullptr; });
}

Workflow start_workflow(const std::string& name, const std::string& description, const std::string& session_id) {
  Workflow workflow{.description = description, .definition = find_template(name)};
  if (!workflow.definition) throw ValueError("Unknown workflow: " + name);
  with_workflow([&](Slot& slot) {
    GraphStore({}).transaction([&] {
      workflow.work_id = create_work(description, WorkStatus::executing, {}, session_id).id;
      store(workflow);
      set_active_work(workflow.work_id);
    });
    slot = workflow;
  });
  return workflow;
}

Workflow advance_phase(const std::string& summary) {
  return change_current_phase([&](Workflow& workflow) {
    workflow.summaries.push_back(summary);
    workflow.spawned.clear();
  });
}

bool end_workflow() {
  return with_workflow([](Slot& slot) {
    if (!slot) return false;
    if (get_work(slot->work_id)) {
      update_work(slot->work_id, slot->completed() ? WorkStatus::completed : WorkStatus::cancelled);
      leave_work(slot->work_id);
    }
    slot.reset();
    return true;
  });
}

bool attach_workflow(const WorkItem& work) {
  const Slot workflow = workflow_of(work);
  if (!workflow) return false;
  set_active_work(work.id);
  with_workflow([&](Slot& slot) { slot = workflow; });
  return true;
}

void detach_active_workflow() {
  with_workflow([](Slot& slot) { slot.reset(); });
}

bool is_tool_allowed_in_workflow(std::string_view tool) {
  const Phase* phase = current_phase();
  return !phase || phase->allowed_tools.empty() || has_item(phase->allowed_tools, tool) ||
         in_tool_set("every_phase", tool);
}

int get_phase_max_loops() {
  const Phase* phase = current_phase();
  return phase ? phase->max_loops : 0;
}

Strings get_auto_spawn_roles() {
  const Slot workflow = get_active_workflow();
  if (!workflow || workflow->completed()) return {};
  Strings roles = workflow->current()->auto_spawn_roles;
  std::erase_if(roles, [&](const std::string& role) { return workflow->spawned.contains(role); });
  return roles;
}

void mark_auto_spawned(const std::string& role, const std::string& child_id) {
  change_current_phase([&](Workflow& workflow) { workflow.spawned[role] = child_id; });
}

std::string render_workflow_section() {
  const Slot workflow = get_active_workflow();
  if (!workflow || workflow->completed()) return {};
  const std::vector<Phase>& all = workflow->definition->phases;
  const Phase& phase = *workflow->current();
  const size_t done = workflow->summaries.size();

  std::string text = fmt::format("[WORKFLOW: {}]\nGoal: {}\n", workflow->definition->name, workflow->description);
  for (size_t i = 0; i < done; ++i)
    text += fmt::format("Finished phase '{}': {}\n", all[i].name, or_default(workflow->summaries[i], "(no summary)"));
  text += fmt::format("Current phase ({} of {}): {}\n{}\n", done + 1, all.size(), phase.name, phase.instructions);
  if (!phase.allowed_tools.empty()) text += "Tools that this phase does not need are blocked.\n";
  return text + (phase.needs_confirmation
                     ? "Only the user can end this phase: present your result and ask them to run /workflow approve."
                     : "When the phase is done, call workflow.phase_complete with a summary.");
}

}  // namespace qorvane::work::phases
