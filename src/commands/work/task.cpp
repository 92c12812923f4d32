/*
 * Shows and edits the session's tasks for the /task command. A scope made of the task directory
 * and session id goes into every read and write, and adding an owner narrows it to one agent. The
 * handler first makes sure that the session has an id, then builds the scope, then dispatches;
 * editing words are parsed into a TaskChange before anything is looked up. Deleted tasks are a
 * status, not an absence, so listings and completions filter them out.
 */
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/replies.hpp"
#include "commands/work/messages.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/session_id.hpp"
#include "work/displays.hpp"
#include "work/tasks.hpp"

namespace qorvane::commands {
namespace {

using tui::console;
using work::Step;
using work::StepStatus;
using work::TaskScope;

/// The user sees every agent's tasks.
TaskScope session_scope(const runtime::AgentState& state) {
  // The owner is left unset on purpose. The id is read from the state as it stands, which is why
  // cmd_task calls ensure_session_id before coming here.
  return {.cwd = runtime::task_directory(state), .session_id = state.text("_session_id")};
}

// Takes the scope by value, so narrowing it leaves the caller's wider one unchanged.
TaskScope owned_by(TaskScope scope, std::string agent_id) {
  scope.owner_agent_id = std::move(agent_id);
  return scope;
}

work::Steps live_tasks(const TaskScope& scope) {
  work::Steps tasks = work::list_tasks(scope);
  std::erase_if(tasks, [](const Step& task) { return task.status == StepStatus::deleted; });
  return tasks;
}

void print_tasks(const TaskScope& scope) {
  const work::Steps tasks = live_tasks(scope);
  if (tasks.empty()) return console().print("[dim]No tasks. Add one with /task add <subject>.[/]");
  // Deleted tasks are already gone from the list, so they count neither as done nor towards the
  // total.
  console().print_format("[bold]Tasks[/]  [muted]{}/{} done[/]", work::count_closed(tasks), tasks.size());
  for (const Step& task : tasks) {
    Strings remarks;
    // A percentage says something only while a task is open and has moved: an open task at 40
    // shows "40%", while one at 0 or already closed shows none.
    if (task.is_open() && task.progress > 0) remarks.push_back(fmt::format("{}%", task.progress));
    if (const Strings blockers = work::open_blockers(task, tasks); !blockers.empty())
      remarks.push_back("blocked by " + join(blockers, ", "));
    if (!task.parent_id.empty()) remarks.push_back("part of " + task.parent_id);
    // The owner is named only when it is not the current agent, which keeps the usual listing
    // short.
    if (task.owner_agent_id != runtime::get_current_agent_id()) remarks.push_back(task.owner_agent_id);
    console().print("  " +
                    work::task_line(to_string(task.status), task.id, task.subject, join_present(remarks, " · ")));
  }
}

void show_task(const std::string& id, const TaskScope& scope) {
  const std::optional<Step> task = work::get_task(id, scope);
  if (!task) return console().print_format("[red]Task '{}' not found[/]", id);
  console().print(work::task_line(task->to_json()));
  // Skips empty values, so a task without a parent, subtasks or blockers gets no blank lines.
  // Labels are padded to 12 columns: "Status" is followed by six spaces.
  const auto field = [](std::string_view label, const std::string& value) {
    if (!value.empty()) console().print_format("  [muted]{:<12}[/]{}", label, value);
  };
  field("Status", fmt::format("{} ({}%)", to_string(task->status), task->progress));
  field("Description", task->description);
  field("Owner", task->owner_agent_id);
  field("Part of", task->parent_id);
  field("Subtasks", join(task->children, ", "));
  field("Blocked by", join(task->blocked_by, ", "));
  field("Blocks", join(task->blocks, ", "));
  for (const std::string& note : task->notes) field("Note", note);
}

/// The change that a subcommand asks for, given the text after the task's id. Throws for misuse.
work::TaskChange parse_change(const std::string& word, const std::string& id, const std::string& text) {
  // Checks the id and the operand together, so either one missing gives the same usage line. The
  // trim removes the space left behind when a word takes no operand, as in "Usage: /task start
  // <id>".
  const auto require = [&](bool given, std::string_view operand) {
    if (id.empty() || !given) throw SlashCommandUsageError(trim(fmt::format("Usage: /task {} <id> {}", word, operand)));
  };
  if (word == "progress") {
    // Tested before the change is built, because text that is no number would otherwise give a
    // change with its progress unset.
    require(parse_int(text).has_value(), "<n>");
    return {.fields = {.progress = parse_int(text)}};
  }
  if (word == "note") {
    require(!text.empty(), "<text>");
    return {.fields = {.note = text}};
  }
  if (word == "subtask") {
    require(!text.empty(), "<subject>");
    return {.add_subtask = work::NewStep{.subject = text}};
  }
  // The words that remain need an id only; text after it is ignored.
  require(true, "");
  if (word == "start") return {.fields = {.status = StepStatus::in_progress}};
  // Whatever is not "done" at this point means deletion. Callers must therefore pass only the
  // words that cmd_task lists, and a new word needs its own branch above this line.
  return {.fields = {.status = word == "done" ? StepStatus::completed : StepStatus::deleted}};
}

void change_task(const std::string& id, const work::TaskChange& change, const TaskScope& scope) {
  // A subtask belongs to whoever owns its parent.
  const std::optional<Step> task = work::get_task(id, scope);
  // The first lookup uses the wide scope, so the user can change any agent's task; the update then
  // runs under that task's owner. If the id is not found, the owner stays empty and the outcome of
  // the update tells the user.
  const work::TaskUpdate update = work::update_task(id, change, owned_by(scope, task ? task->owner_agent_id : ""));
  print_outcome(update.outcome);
  // Without a task in the result there is no line to show; the outcome printed above is the whole
  // answer.
  if (!update.task) return;
  // After adding a subtask the new child is shown, not the parent. This relies on update_task
  // putting the new id last among the children.
  const std::optional<Step> shown =
      change.add_subtask ? work::get_task(update.task->children.back(), scope) : update.task;
  if (shown) console().print("  " + work::task_line(shown->to_json()));
}

void add_task(const std::string& subject, const TaskScope& scope) {
  if (subject.empty()) throw SlashCommandUsageError("Usage: /task add <subject>");
  // New tasks go to the current agent, whereas a subtask takes the owner of its parent.
  const Step task = work::create_task({.subject = subject}, owned_by(scope, runtime::get_current_agent_id()));
  console().print_format("[green]Created task {}:[/] {}", task.id, task.subject);
}

void cmd_task(Invocation& call) {
  // Must come before the scope is built, which copies the session id out of the state.
  runtime::ensure_session_id(*call.repl.state);
  const TaskScope scope = session_scope(*call.repl.state);
  const std::string word = call.subcommand("list");
  const std::string rest = raw_tail_after_word(call.raw_args).second;
  const std::string id = call.arg(1);
  if (word == "list") return print_tasks(scope);
  if (word == "mine") return print_tasks(owned_by(scope, runtime::get_current_agent_id()));
  if (word == "add") return add_task(decode_text_arg(rest), scope);
  // For "note 4 check the logs", rest is "4 check the logs" and the second strip leaves "check the
  // logs". The change is parsed as an argument of the call, so misuse throws before the store is
  // touched.
  if (is_one_of(word, {"start", "done", "del", "progress", "note", "subtask"}))
    return change_task(id, parse_change(word, id, decode_text_arg(raw_tail_after_word(rest).second)), scope);
  // With an id, agent and show run here; without one they reach the checks below, which give each
  // its own usage line.
  if (word == "agent" && !id.empty()) return print_tasks(owned_by(scope, id));
  if (word == "show" && !id.empty()) return show_task(id, scope);
  if (word == "agent") throw SlashCommandUsageError("Usage: /task agent <agent-id>");
  if (word == "show") throw SlashCommandUsageError("Usage: /task show <id>");
  throw SlashCommandUsageError("Usage: /task [list|mine|agent|add|show|start|done|del|progress|note|subtask]");
}

/// With no status given, tasks of any.
Provider task_candidates(std::vector<StepStatus> statuses = {}) {
  // The statuses move into the callback because it outlives this call.
  return cached_candidates([statuses = std::move(statuses)] {
    Candidates rows;
    // Looked up when candidates are gathered, not at registration, so the command can be
    // registered before an agent exists; until then the list is empty.
    const runtime::AgentPtr agent = runtime::get_current_agent();
    if (!agent) return rows;
    for (const Step& task : live_tasks(session_scope(*runtime::guarded(agent->state))))
      if (statuses.empty() || has_item(statuses, task.status))
        rows.push_back({task.id, fmt::format("{} · {}", to_string(task.status), task.subject)});
    return rows;
  });
}

}  // namespace

void register_task_command() {
  // Completion follows what makes sense for each word: start offers pending tasks only, done
  // offers pending and running ones, and the words joined by "|" share one unfiltered list.
  register_command("/task", {cmd_task,
                             {{"show|del|progress|note|subtask", task_candidates()},
                              {"start", task_candidates({StepStatus::pending})},
                              {"done", task_candidates({StepStatus::pending, StepStatus::in_progress})},
                              {"agent", agent_candidates()}}});
}

}  // namespace qorvane::commands
