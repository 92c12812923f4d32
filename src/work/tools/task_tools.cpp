/*
 * Gives the agent its task list: creating, changing, listing and fetching tasks. Every call passes
 * through a scope built from the tool context, so the store sees who is asking and for which
 * project and session. Loosely shaped arguments are turned into typed changes first, and the store
 * does the rest. When a lookup by id fails, the error is extended with the tasks the caller can
 * reach, so that the next call can name a real one.
 */
#include "base/lists.hpp"
#include "base/utf8.hpp"
#include "work/tasks.hpp"
#include "work/tools/families.hpp"

namespace qorvane::work {
namespace {

constexpr size_t hinted_tasks = 12;
constexpr size_t hinted_subject_chars = 40;

TaskScope scope_of(const ToolCtx& ctx) { return {ctx.project(), ctx.session_id, ctx.agent_id, ctx.parent_agent_id}; }

/// Turns a dead end into a correction by naming the tasks that the caller can address.
std::string with_scope_hint(const std::string& error, const ToolCtx& ctx) {
  Steps tasks;
  // The hint is optional: if listing fails, the original error is returned unchanged and not
  // hidden behind a second one.
  if (!best_effort("list the tasks", [&] { tasks = list_tasks(scope_of(ctx)); })) return error;
  // Deleted tasks are dropped before the emptiness test, so a session holding nothing else is told
  // that no tasks exist.
  std::erase_if(tasks, [](const Step& task) { return task.status == StepStatus::deleted; });
  if (tasks.empty())
    return error +
           ". No tasks exist in this session yet — task ids are session-scoped, so ids from an earlier session are "
           "gone. "
           "Call task_create to start one.";
  Strings entries;
  for (const Step& task : first_items(tasks, hinted_tasks))
    entries.push_back(
        fmt::format("{} ({}, {})", task.id, first_chars(task.subject, hinted_subject_chars), to_string(task.status)));
  // With 15 tasks, 12 are named and the hint ends in "…and 3 more"; with 12 or fewer the ending is
  // left out.
  const size_t hidden = tasks.size() - entries.size();
  return fmt::format("{}. Tasks you can address here: {}{}.", error, join(entries, "; "),
                     hidden ? fmt::format(" …and {} more", hidden) : "");
}

// Keeps "not given" apart from "given as empty": null yields no value, so the change leaves that
// field alone, while an empty string is passed on as the new text.
std::optional<std::string> optional_text(const Json& value) {
  return value.is_null() ? std::nullopt : std::optional(value.text());
}

/// The keys that the schema does not list arrive as the model wrote them.
Strings id_list(const Json& value) {
  Strings ids;
  // A lone value is treated as a list of one, so "t4" and ["t4"] mean the same. A missing key
  // arrives as null, becomes a list of one null and is then filtered out, which gives an empty
  // list.
  for (const Json& id : value.is_array() ? value.items() : Json::Array{value})
    if (id.truthy()) ids.push_back(id.text());
  return ids;
}

TaskChange change_from(const Json& args) {
  TaskChange change{.fields = {.status = parse_step_status(args["status"].str()),
                               .subject = optional_text(args["subject"]),
                               .description = optional_text(args["description"]),
                               .progress = args["progress"].to_int(),
                               .note = args["notes"].text(),
                               .metadata = args["metadata"]},
                    .add_blocks = id_list(args["addBlocks"]),
                    .add_blocked_by = id_list(args["addBlockedBy"]),
                    .remove_blocks = id_list(args["removeBlocks"]),
                    .remove_blocked_by = id_list(args["removeBlockedBy"])};
  // A subtask may be a plain string, which becomes its subject, or an object with subject and
  // description. An object without a subject is still accepted, even an empty one, and is called
  // "Subtask".
  if (const Json& subtask = args["addSubtask"]; subtask.is_object() || subtask.truthy())
    change.add_subtask = {.subject = subtask.str_or(text_arg(subtask, "subject", "Subtask")),
                          .description = text_arg(subtask, "description")};
  return change;
}

ToolResult task_create(const Json& args, ToolCtx& ctx) {
  const NewStep task{.subject = text_arg(args, "subject"),
                     .description = text_arg(args, "description"),
                     .metadata = args["metadata"],
                     .session_only = true,
                     .parent_id = text_arg(args, "parent_task_id")};
  if (task.subject.empty()) return missing_argument("subject");
  return tool_ok(create_task(task, scope_of(ctx)).to_json());
}

ToolResult task_update(const Json& args, ToolCtx& ctx) {
  const std::string id = text_arg(args, "id");
  if (id.empty()) return tool_error(with_scope_hint("missing 'id'", ctx));
  // The task may be dereferenced only when the outcome is good; otherwise just the message is
  // used.
  const auto [outcome, task] = update_task(id, change_from(args), scope_of(ctx));
  if (outcome) return tool_ok(task->to_json(), {{"error", ""}});
  const std::string& message = outcome.message;
  // The hint depends on the words "not found" in the store's message. Rewording that message would
  // silently drop the list of reachable tasks.
  return tool_error(contains(message, "not found") ? with_scope_hint(message, ctx) : message, {{"result", ""}});
}

ToolResult task_list(const Json& args, ToolCtx& ctx) {
  // "available" takes precedence: when it is set, a status filter in the same call is ignored.
  return counted(to_json(flag_arg(args, "available")
                             ? get_available_tasks(scope_of(ctx))
                             : list_tasks(scope_of(ctx), parse_step_status(args["status"].str()))));
}

ToolResult task_get(const Json& args, ToolCtx& ctx) {
  const std::string id = text_arg(args, "id");
  if (id.empty()) return tool_error(with_scope_hint("missing 'id'", ctx));
  if (const std::optional<Step> task = get_task(id, scope_of(ctx))) return tool_ok(task->to_json());
  return tool_error(with_scope_hint(fmt::format("Task '{}' not found", id), ctx));
}

}  // namespace

void bind_task_tools() {
  // An update reports its failures through the returned outcome, whereas creating has no such
  // channel and relies on the wrapper for errors that are thrown.
  runtime::bind_tools("task", {{"task.create", reporting_errors(task_create)},
                               {"task.update", task_update},
                               {"task.list", task_list},
                               {"task.get", task_get}});
}

}  // namespace qorvane::work
