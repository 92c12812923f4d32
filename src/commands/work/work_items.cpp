/*
 * Shows the project's work items for the /work command and brings an earlier one back into the
 * session. A single lookup decides which item is active, so status, history and the mark in the
 * list agree. Resume is the subcommand that changes state: it moves the item, its tasks, its
 * workflow and plan mode together, in an order that clears the old planning state before the new
 * item is taken up.
 */
#include "base/utf8.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/work/messages.hpp"
#include "runtime/session_id.hpp"
#include "tui/table.hpp"
#include "work/displays.hpp"
#include "work/phases.hpp"
#include "work/plan_mode.hpp"
#include "work/session_approvals.hpp"
#include "work/tasks.hpp"

namespace qorvane::commands {
namespace {

using tui::console;
using tui::escape;
using work::WorkItem;
using work::WorkStatus;

constexpr size_t objective_chars = 60;

std::string short_objective(const WorkItem& item) {
  // Spaces are collapsed before cutting, so line breaks and indentation do not use up the 60
  // characters or split a table row.
  return first_chars(collapse_spaces(item.objective), objective_chars);
}

std::optional<WorkItem> active_work() {
  // The session's own item comes first; the second lookup, made without a session, lets a fresh
  // session still see active work.
  std::optional<WorkItem> item = work::get_active_work({}, current_session_id());
  return item ? item : work::get_active_work();
}

void print_item(const WorkItem& item) {
  console().print_format("[accent]{}[/] [bold]{}[/]  {}", item.id, to_string(item.status), item.objective);
  // Revision 0 means that no plan was written, so the line is left out.
  if (item.current_revision > 0)
    console().print_format("  [muted]Plan: revision {}, {}[/]", item.current_revision,
                           item.approved_revision > 0 ? "approved" : "not approved");
  // An item that names a template but has no current phase has gone through its workflow, and is
  // shown as "finished".
  if (!item.workflow_template.empty())
    console().print_format("  [muted]Workflow: {}, {}[/]", item.workflow_template,
                           or_default(item.workflow_phase, "finished"));
  const work::Steps steps = work::list_steps(item.id);
  if (!steps.empty()) console().print_format("  [muted]Steps: {}/{} done[/]", work::count_closed(steps), steps.size());
  for (const work::Step& step : steps) console().print("  " + work::task_line(step.to_json()));
}

void print_history(const WorkItem& item) {
  tui::Table table({{.style = "muted", .no_wrap = true}, {.style = "accent", .no_wrap = true}, {}},
                   {.title = "History of " + escape(item.id), .show_header = false});
  for (const work::WorkEvent& event : work::work_history(item.id)) {
    Strings details;
    // Flattens the event's detail into one cell: members revision = 2 and by = user become
    // "revision 2, by user".
    for (const auto& [key, value] : event.detail.members()) details.push_back(key + " " + value.text());
    table.add_row({format_local("%Y-%m-%d %H:%M:%S", event.at), escape(event.type), escape(join(details, ", "))});
  }
  console().print(table);
}

void list_items() {
  // With no active item a default WorkItem supplies the id, so the loop can compare without a
  // separate test.
  const std::string active_id = active_work().value_or(WorkItem()).id;
  tui::Table table({{.style = "success"},
                    {.header = "Work", .style = "accent", .no_wrap = true},
                    {"Status"},
                    {"Changed", "muted"},
                    {"Objective"}});
  for (const WorkItem& item : work::list_work())
    table.add_row({item.id == active_id ? "●" : "", escape(item.id), std::string(to_string(item.status)),
                   format_local("%Y-%m-%d %H:%M", item.updated_at), escape(short_objective(item))});
  if (table.row_count() == 0) return console().print("[dim]No work items in this project.[/]");
  console().print(table);
}

/// Brings back what hangs on the item too: its tasks, its workflow, and plan mode for a plan still in draft.
void resume_item(const std::string& id, const std::string& session_id) {
  if (id.empty()) throw SlashCommandUsageError("Usage: /work resume <id>");
  const std::optional<WorkItem> found = work::get_work(id);
  if (!found) return console().print_format("[red]Work item not found: {}[/]", id);
  // Closed items are turned away before anything is changed, so a refused resume leaves the
  // current plan mode and workflow as they were.
  if (found->status == WorkStatus::completed || found->status == WorkStatus::cancelled) {
    return console().print_format("[yellow]Work item {} is {}: there is nothing left to resume.[/]", id,
                                  to_string(found->status));
  }
  // Planning under way belongs to the work being left, so it ends before the switch.
  if (work::plan_mode::is_plan_mode()) work::plan_mode::exit_plan_mode();
  // From here on the returned item is used, not the one found earlier, which was read before the
  // resume.
  const WorkItem item = work::resume_work(id, {}, session_id);
  work::adopt_session_tasks(id);
  // If the resumed item has no workflow to attach, the one still active belongs to other work and
  // is detached, so its phases do not carry over.
  if (!work::phases::attach_workflow(item)) work::phases::detach_active_workflow();
  // Only a draft goes back to plan mode: current revision 2 with approved 0 does, current 2 with
  // approved 2 does not. The mode switch stands last in the condition, so it is tried for drafts
  // only, and the plan is resumed only if it succeeds.
  if (item.current_revision > 0 && item.approved_revision == 0 && work::apply_mode_choice("plan"))
    work::plan_mode::resume_plan(item);
  console().print("[green]Resumed.[/]");
  print_item(item);
}

void cmd_work(Invocation& call) {
  const std::string word = call.subcommand("status");
  if (word == "list") return list_items();
  // Resuming binds the item to a session, so an id is created if there is none; the other
  // subcommands do not need one.
  if (word == "resume") return resume_item(call.arg(1), runtime::ensure_session_id(*call.repl.state));
  // Unknown words are rejected before the lookup, so a typing mistake gets the usage line and not
  // "No active work".
  if (word != "status" && word != "history") throw SlashCommandUsageError("Usage: /work [status|list|resume|history]");
  const std::optional<WorkItem> item = active_work();
  if (!item) return console().print("[dim]No active work. /work list shows what can be resumed.[/]");
  word == "status" ? print_item(*item) : print_history(*item);
}

Candidates work_items() {
  Candidates rows;
  for (const WorkItem& item : work::list_work())
    rows.push_back({item.id, fmt::format("{} · {}", to_string(item.status), short_objective(item))});
  return rows;
}

}  // namespace

void register_work_command() { register_command("/work", {cmd_work, {{"resume", cached_candidates(work_items)}}}); }

}  // namespace qorvane::commands
