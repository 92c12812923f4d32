/*
 * Shows the steps of a session's active work item as task lists and changes them through the step
 * functions. Reads load every step with session_steps and narrow them with visible_tasks, while
 * blockers are judged on the full list. New tasks go through task_container and add_task, changes
 * through apply_change, after which the item's status follows its open steps. Session-only tasks
 * carry a key that differs per process, and import or adoption stamps them with the current one.
 */
#include "work/tasks.hpp"

#include "base/hash.hpp"
#include "base/lists.hpp"
#include "base/utf8.hpp"
#include "runtime/agent_info.hpp"
#include "work/graph_store.hpp"

namespace qorvane::work {
namespace {

constexpr std::string_view session_key_field = "_session_key";
constexpr size_t snapshot_tasks = 10;
constexpr size_t snapshot_notes = 2;
constexpr size_t snapshot_note_chars = 200;

// Made on the first call and kept until the process ends. A later process draws another key, so
// tasks left in the store are hidden from it until adopt_session_tasks runs.
const std::string& session_key() {
  static const std::string key = random_hex(16);
  return key;
}

bool is_visible(const Step& step, const TaskScope& scope) {
  if (step.session_only && step.metadata[session_key_field].str() != session_key()) return false;
  return scope.owner_agent_id.empty() ||
         scope.owner_agent_id == or_default(step.owner_agent_id, runtime::primary_agent_id);
}

/// Every step of the session's work item, whoever owns it.
Steps session_steps(const TaskScope& scope) {
  // Deleted steps are included because open_blockers counts a blocker that it cannot find as open.
  const std::optional<WorkItem> work = get_active_work(scope.cwd, scope.session_id);
  return work ? list_steps(work->id, scope.cwd, true) : Steps();
}

Steps visible_tasks(Steps steps, const TaskScope& scope) {
  std::erase_if(steps, [&](const Step& step) { return !is_visible(step, scope); });
  // false sorts before true, so the order is s1, s2, 1, 2.
  std::ranges::sort(steps, {}, [](const Step& step) { return std::pair(!step.session_only, step.number()); });
  return steps;
}

/// The item that new tasks go into. A finished plan or workflow is not reopened for them.
std::string task_container(const TaskScope& scope) {
  const std::optional<WorkItem> work = get_active_work(scope.cwd, scope.session_id);
  if (!work || (work->is_closed() && work->has_own_objective()))
    return create_work("Project tasks", WorkStatus::executing, scope.cwd, scope.session_id).id;
  // A closed item without its own objective is reopened here, and a running one is set to
  // executing because it gains an open task. An item that is neither keeps its status.
  if (work->is_closed() || work->is_running()) update_work(work->id, WorkStatus::executing, scope.cwd);
  return work->id;
}

Step add_task(const std::string& work_id, NewStep task, const TaskScope& scope) {
  task.owner_agent_id = scope.owner_agent_id;
  task.parent_agent_id = scope.parent_agent_id;
  // Metadata of another type is left alone so that create_step refuses it. The old key of a
  // restored task is overwritten with this process's.
  if (task.session_only && (task.metadata.is_null() || task.metadata.is_object()))
    task.metadata.set(session_key_field, session_key());
  return create_step(work_id, task, scope.cwd);
}

void follow_open_steps(const std::string& work_id, const Path& cwd) {
  GraphStore(cwd).transaction([&] {
    // An item that is not running keeps its status. Otherwise the steps of all owners count: it
    // moves to verifying once none is open, or back to executing when one is.
    if (!require_work(work_id, cwd).is_running()) return;
    const bool any_open = std::ranges::any_of(list_steps(work_id, cwd), &Step::is_open);
    update_work(work_id, any_open ? WorkStatus::executing : WorkStatus::verifying, cwd);
  });
}

Step apply_change(const Step& task, TaskChange change, const TaskScope& scope) {
  const std::string& work_id = task.work_id;
  if (change.add_subtask) {
    change.add_subtask->parent_id = task.id;
    change.add_subtask->session_only = task.session_only;
    add_task(work_id, *change.add_subtask, scope);
  }
  // Dependencies come before the fields so that a status in the same change is checked against
  // them: adding the open blocker 2 together with in_progress is refused, while removing the last
  // open blocker lets the task start.
  for (const std::string& other : change.add_blocks) add_dependency(work_id, other, task.id, scope.cwd);
  for (const std::string& other : change.add_blocked_by) add_dependency(work_id, task.id, other, scope.cwd);
  for (const std::string& other : change.remove_blocks) remove_dependency(work_id, other, task.id, scope.cwd);
  for (const std::string& other : change.remove_blocked_by) remove_dependency(work_id, task.id, other, scope.cwd);
  // A caller's value for the key would be merged in and hide a session-only task from its own
  // process.
  if (change.fields.metadata.is_object()) change.fields.metadata.erase(session_key_field);
  Step updated = update_step(work_id, task.id, change.fields, scope.cwd);
  follow_open_steps(work_id, scope.cwd);
  return updated;
}

std::string snapshot_entry(const Step& task, const Steps& steps) {
  std::string entry =
      fmt::format("\n  {} [{}] {}", task.status == StepStatus::in_progress ? "▶" : "○", task.id, task.subject);
  if (task.progress > 0) entry += fmt::format(" ({}%)", task.progress);
  if (const Strings blockers = open_blockers(task, steps); !blockers.empty())
    entry += fmt::format(" [blocked by: {}]", join(blockers, ", "));
  for (const std::string& note : last_items(task.notes, snapshot_notes))
    entry += "\n      note: " + ellipsize(collapse_spaces(note), snapshot_note_chars);
  return entry;
}

void restore_task(const std::string& work_id, const Json& record, const Path& cwd) {
  const std::string parent = record["parent_id"].str();
  // The saved id is kept because the saved dependencies refer to it. A parent that is not in the
  // item, for instance because it was closed and not saved, is left out, since create_step would
  // refuse it.
  const Step task = add_task(work_id,
                             {.subject = record["subject"].str(),
                              .description = record["description"].str(),
                              .metadata = record["metadata"],
                              .session_only = true,
                              .parent_id = find_step(list_steps(work_id, cwd), parent) ? parent : "",
                              .id = record["id"].text()},
                             {.cwd = cwd,
                              .owner_agent_id = record["owner_agent_id"].str(),
                              .parent_agent_id = record["parent_agent_id"].str()});
  // create_step takes no status, so status and progress follow as an update. For a running task
  // with open blockers this works only because its dependencies are restored later.
  update_step(work_id, task.id,
              {.status = parse_step_status(record["status"].str()), .progress = record["progress"].as_int()}, cwd);
  for (const std::string& note : record["notes"].strings()) update_step(work_id, task.id, {.note = note}, cwd);
}

/// A dependency on a task that was closed, and so not saved, no longer matters.
void restore_dependencies(const std::string& work_id, const Json::Array& records, const Path& cwd) {
  const Steps steps = list_steps(work_id, cwd);
  for (const Json& record : records)
    for (const std::string& blocker : record["blockedBy"].strings())
      if (find_step(steps, record["id"].text()) && find_step(steps, blocker))
        add_dependency(work_id, record["id"].text(), blocker, cwd);
}

}  // namespace

Step create_task(NewStep task, const TaskScope& scope) {
  try {
    // Choosing or opening the item and adding the step share one transaction, so that a refused
    // step, say with a blank subject, does not leave a new empty item behind.
    return GraphStore(scope.cwd).transaction([&] { return add_task(task_container(scope), std::move(task), scope); });
  } catch (const WorkGraphError& error) {
    throw TaskStorageError(error.what());
  }
}

Step create_session_task(const std::string& subject, const std::string& description, const TaskScope& scope) {
  return create_task({.subject = subject, .description = description, .session_only = true}, scope);
}

Steps list_tasks(const TaskScope& scope, std::optional<StepStatus> status) {
  Steps tasks = visible_tasks(session_steps(scope), scope);
  if (status) std::erase_if(tasks, [&](const Step& task) { return task.status != status; });
  return tasks;
}

std::optional<Step> get_task(const std::string& id, const TaskScope& scope) {
  // A task outside the scope counts as not found, which also keeps update_task from changing it.
  const Steps tasks = list_tasks(scope);
  const Step* task = find_step(tasks, id);
  return task ? std::optional(*task) : std::nullopt;
}

Steps get_available_tasks(const TaskScope& scope) {
  const Steps steps = session_steps(scope);
  // Blockers are looked up in the unfiltered `steps`. If task 3 waits for 2, which another agent
  // has completed, the visible list may lack 2, and 3 would seem blocked.
  Steps tasks = visible_tasks(steps, scope);
  std::erase_if(tasks, [&](const Step& task) {
    return task.status != StepStatus::pending || !open_blockers(task, steps).empty();
  });
  return tasks;
}

TaskUpdate update_task(const std::string& id, const TaskChange& change, const TaskScope& scope) {
  try {
    const std::optional<Step> task = get_task(id, scope);
    if (!task) return {Outcome::failure(fmt::format("Task '{}' not found", id))};
    return {Outcome::success("Updated task " + id), apply_change(*task, change, scope)};
  } catch (const WorkGraphError& error) {
    return {Outcome::failure(error.what())};
  }
}

std::string get_active_tasks_snapshot(const TaskScope& scope) {
  Steps steps;
  best_effort("read the session steps", [&] { steps = session_steps(scope); });
  Steps open = visible_tasks(steps, scope);
  std::erase_if(open, std::not_fn(&Step::is_open));
  if (open.empty()) return {};
  // Running tasks come first so that the limit of 10 cuts waiting ones before them: with 1 and s1
  // pending and 2 running, the order is 2, s1, 1.
  std::ranges::sort(open, {}, [](const Step& task) {
    return std::tuple(task.status != StepStatus::in_progress, !task.session_only, task.number());
  });
  std::string text = "Current session tasks (authoritative execution progress; keep statuses current):";
  for (const Step& task : first_items(open, snapshot_tasks)) text += snapshot_entry(task, steps);
  return text;
}

Json::Array export_active_tasks(const Path& cwd, const std::string& session_id) {
  Steps tasks;
  best_effort("list the tasks", [&] { tasks = list_tasks({.cwd = cwd, .session_id = session_id}); });
  // Regular tasks are exported too, although import_session_tasks recreates only the session-only
  // ones.
  std::erase_if(tasks, [](const Step& task) {
    return task.status != StepStatus::pending && task.status != StepStatus::in_progress;
  });
  return to_json(tasks);
}

int import_session_tasks(const Json::Array& tasks, const Path& cwd, const std::string& session_id) {
  Json::Array own = tasks;
  std::erase_if(own, [](const Json& record) { return !record["session_only"].truthy(); });
  const bool imported = best_effort("drop the session steps", [&] {
    // With nothing to restore, the old session-only tasks are dropped but no work item is opened
    // for the session.
    if (const auto work = get_active_work(cwd, session_id); own.empty()) {
      if (work) drop_session_steps(work->id, cwd);
      return;
    }
    GraphStore(cwd).transaction([&] {
      const std::string work_id = task_container({.cwd = cwd, .session_id = session_id});
      // The old tasks go first, or their ids could collide with the saved ones.
      drop_session_steps(work_id, cwd);
      for (const Json& record : own) restore_task(work_id, record, cwd);
      // Runs once every task exists, and gets all of `tasks`, so that a regular task is linked to
      // its session-only blockers again.
      restore_dependencies(work_id, tasks, cwd);
    });
  });
  return imported ? static_cast<int>(own.size()) : 0;
}

void adopt_session_tasks(const std::string& work_id, const Path& cwd) {
  // The empty scope has no owner, so is_visible tests only the key here. update_step is called
  // directly because update_task would not find the hidden step and would strip the key.
  for (const Step& step : list_steps(work_id, cwd))
    if (step.session_only && !is_visible(step, {}))
      update_step(work_id, step.id, {.metadata = Json::object().set(session_key_field, session_key())}, cwd);
}

void detach_active_tasks(const Path& cwd, const std::string& session_id) {
  const std::optional<WorkItem> work = get_active_work(cwd, session_id);
  if (!work) return;
  // The project's active item may be some session's, whose tasks are not ours to drop.
  if (work->session_id == session_id) drop_session_steps(work->id, cwd);
  set_active_work("", cwd, session_id);
}

}  // namespace qorvane::work
