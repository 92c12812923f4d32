/*
 * Keeps three views of a run in step: its stored record, its task list and the caller's event
 * callback. prepare_step_tasks fills run.tasks once, and step_started and step_finished look their
 * task up there before they emit. emit and checkpoint both replace run.record under run.lock and
 * set cancelled_in_store when the stored status reads cancelled.
 */
#include "base/utf8.hpp"
#include "runtime/agents.hpp"
#include "work/tasks.hpp"
#include "workflow/store/run_store.hpp"
#include "workflow/zrt/run_state.hpp"

namespace qorvane::workflow::zrt::detail {
namespace {

void update_task(Run& run, const Step& step, work::StepStatus status, std::optional<int> progress) {
  const auto found = run.tasks.find(step.id);
  // Parallel blocks have no task, and the map is empty when creating the tasks failed; events
  // still go out.
  if (found == run.tasks.end()) return;
  work::StepChange change{.status = status};
  if (progress) change.progress = *progress;
  best_effort("update a run step",
              [&] { work::update_step(found->second.work_id, found->second.task_id, change, run.cwd); });
}

Json step_id(const Step& step) { return step.kind == StepKind::parallel ? Json() : Json(step.id); }

std::string task_title(const Step& step) {
  const std::string title = step.kind == StepKind::agent ? "Agent #" + step.name + "#" : step.text;
  // Two-character line ends go first so that each becomes one space, not a stray carriage return
  // and a space.
  return first_chars(replace_all(replace_all(title, "\r\n", " "), "\n", " "), 200);
}

void create_tasks(Run& run, const Steps& steps, const std::string& parent_task, const work::TaskScope& scope) {
  for (const Step& step : steps) {
    // A parallel block makes no task of its own, so its members hang under the enclosing one: for
    // agent a holding a block with agent b, b's task has a's as parent.
    std::string own_task = parent_task;
    if (step.kind != StepKind::parallel) {
      const work::Step task =
          work::create_task({.subject = task_title(step),
                             .metadata = Json::object({{"workflowRunId", run.run_id},
                                                       {"stepId", step.id},
                                                       {"scopeType", "zrt-run"},
                                                       {"kind", step.kind == StepKind::agent ? "agent" : "task"},
                                                       {"agent", step.kind == StepKind::agent ? step.name : ""}}),
                             .parent_id = parent_task},
                            scope);
      run.tasks[step.id] = {task.work_id, task.id};
      if (step.kind == StepKind::agent) own_task = task.id;
    }
    create_tasks(run, step.body, own_task, scope);
  }
}

}  // namespace

void checkpoint(Run& run, std::string_view label, const Json& payload) {
  const std::lock_guard lock(run.lock);
  if (!run.record) return;
  // If the store throws, the assignment does not happen and the last good record stays.
  best_effort("checkpoint the run", [&] { run.record = workflow::checkpoint(*run.record, label, payload, run.cwd); });
  if ((*run.record)["status"] == Json("cancelled")) run.cancelled_in_store = true;
}

void emit(Run& run, std::string_view type, Json payload) {
  Json event = Json::object({{"runId", run.run_id}, {"type", type}});
  event.merge(payload);
  const std::lock_guard lock(run.lock);
  if (run.record) {
    best_effort("record a run event", [&] { run.record = workflow::emit(*run.record, type, event, run.cwd); });
    if ((*run.record)["status"] == Json("cancelled")) run.cancelled_in_store = true;
  }
  // Still under the lock, so the callback gets events one at a time in the order recorded, and a
  // slow callback holds up other steps' checkpoints.
  if (run.options.on_events) best_effort("pass on a run event", [&] { run.options.on_events({event}); });
}

void step_started(Run& run, const Step& step, Json payload) {
  update_task(run, step, work::StepStatus::in_progress, 0);
  emit(run, "step_started", Json::object({{"stepId", step_id(step)}}).merge(payload));
}

void step_finished(Run& run, const Step& step, bool ok, Json payload) {
  if (ok) {
    update_task(run, step, work::StepStatus::completed, 100);
  } else {
    // A failed step gets no progress value, unlike a start at 0 or an end at 100.
    update_task(run, step, work::StepStatus::blocked, std::nullopt);
  }
  emit(run, ok ? "step_completed" : "step_failed", Json::object({{"stepId", step_id(step)}}).merge(payload));
}

// Must run before the first step starts, or update_task finds no entry to change.
void prepare_step_tasks(Run& run, const Steps& steps) {
  work::TaskScope scope{.cwd = run.cwd, .owner_agent_id = run.options.parent_id};
  if (const auto parent = runtime::get_agent(run.options.parent_id)) {
    scope.session_id = runtime::guarded(parent->state)->text("_session_id");
  }
  try {
    create_tasks(run, steps, "", scope);
  } catch (const std::exception&) {
    run.tasks.clear();  // all or none, so the task list never shows half a workflow
  }
}

}  // namespace qorvane::workflow::zrt::detail
