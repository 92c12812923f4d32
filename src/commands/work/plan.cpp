/*
 * Carries out the /plan command and the review prompt shown after a turn. The approve subcommand
 * and the after-turn menu meet in one routine: it submits the current plan, shows its text, asks
 * for confirmation and approves the same Review object it displayed. The planning state is kept by
 * plan_mode and the work store, so each command asks for it afresh. Entering with a task, revising
 * and approving hand the agent its next prompt; the other subcommands print or change state
 * without starting a turn.
 */
#include "commands/work/plan.hpp"

#include "base/diff.hpp"
#include "commands/families.hpp"
#include "commands/replies.hpp"
#include "commands/work/messages.hpp"
#include "runtime/session_id.hpp"
#include "tui/table.hpp"
#include "ui/question.hpp"
#include "ui/seams.hpp"
#include "work/plan_mode.hpp"
#include "work/session_approvals.hpp"

namespace qorvane::commands {
namespace {

namespace plan_mode = work::plan_mode;
using plan_mode::Review;
using tui::console;
using tui::escape;

// Shortens the SHA in the line printed after approval; the review body shows it in full.
constexpr size_t short_sha_digits = 12;

// Starts from the raw argument string, not the split words, so the text stays in one piece:
// "revise add more tests" leaves "add more tests" to decode.
std::string text_after_subcommand(const Invocation& call) {
  return decode_text_arg(raw_tail_after_word(call.raw_args).second);
}

/// Says why when there is nothing to review.
std::optional<Review> submit_plan() {
  // Filled in by submit_current_plan and read only when no review comes back.
  std::string refusal;
  std::optional<Review> review = plan_mode::submit_current_plan(&refusal);
  if (!review) console().print_format("[yellow]The plan is not ready for review: {}.[/]", refusal);
  return review;
}

// Builds the body of the confirmation: identity, full SHA, step count and content, then a diff
// when there is a real predecessor to compare with.
std::string review_text(const Review& review) {
  const work::Revision& revision = review.revision;
  std::string text = fmt::format("{} · revision {}\nSHA-256: {}\nSteps: {}\n\n{}", review.work.id, revision.revision,
                                 revision.content_sha, review.steps.size(), trim_right(revision.content));
  // The first revision is only the template, against which everything is new.
  const std::optional<work::Revision> previous = work::get_revision(review.work.id, revision.revision - 1);
  // Revision 2 looks up revision 1, fails the > 1 test and gets no diff; revision 3 looks up
  // revision 2 and is diffed against it. A predecessor that is not found also means no diff.
  if (previous && previous->revision > 1)
    text += "\n\n" + unified_diff(previous->content, revision.content, fmt::format("revision {}", previous->revision),
                                  fmt::format("revision {}", revision.revision));
  return text;
}

/// What was approved; no value after printing why nothing was.
std::optional<Review> review_and_approve_current_plan() {
  // Submitting comes first, so the text shown belongs to a fixed revision. The Review is then held
  // here until approval and is not fetched again after the question.
  std::optional<Review> review = submit_plan();
  if (!review) return std::nullopt;
  if (!ui::confirm({.title = "Plan revision review",
                    .body = review_text(*review),
                    .question = "Approve this exact revision and execute it?",
                    .waits_for_answer = true})) {
    console().print("[yellow]Plan not approved.[/] [dim]Say what to change, or leave with /plan exit.[/]");
    return std::nullopt;
  }
  // A WorkGraphError becomes a printed reason and an empty result, which keeps the callers from
  // starting the execution turn. Other exceptions pass through.
  try {
    plan_mode::approve_plan(*review);
  } catch (const work::WorkGraphError& error) {
    console().print_format("[red]The plan was not started: {}.[/]", error.what());
    return std::nullopt;
  }
  console().print_format("[green]✓ Revision {} approved. Executing exact SHA {}…[/]", review->revision.revision,
                         review->revision.content_sha.substr(0, short_sha_digits));
  return review;
}

/// The plan being drafted, else the one that the session's work runs on.
std::optional<work::WorkItem> planned_work() {
  // A draft wins over the session's active work, so /plan revise and /plan status speak of the
  // same plan.
  if (const auto plan = plan_mode::get_current_plan()) return plan->work;
  const std::optional<work::WorkItem> active = work::get_active_work({}, current_session_id());
  // Revision 0 means that the item has no plan yet; such work counts as nothing planned.
  return active && active->current_revision > 0 ? active : std::nullopt;
}

// Works for a draft and for a plan already being carried out, which is why the prompt tells the
// agent both to submit the new revision and to go on with it once approved.
void revise_plan(const std::string& feedback) {
  if (feedback.empty()) throw SlashCommandUsageError("Usage: /plan revise <feedback>");
  const std::optional<work::WorkItem> planned = planned_work();
  if (!planned) return console().print("[yellow]There is no plan to revise. Start one with /plan enter <task>.[/]");
  // The mode switch must succeed before the plan is resumed. If it is refused, its outcome is
  // printed and neither the plan nor the agent is touched.
  if (const Outcome armed = work::apply_mode_choice("plan"); !armed) return print_outcome(armed);
  plan_mode::resume_plan(*planned);
  ask_agent("Revise the plan with this feedback and submit it; once a revision is approved, carry it out.\n\n" +
            feedback);
}

void exit_planning() {
  if (!plan_mode::is_plan_mode()) return console().print("[dim]PLAN mode is not active.[/]");
  plan_mode::exit_plan_mode();
  console().print("[green]Left PLAN mode. Nothing was approved.[/]");
}

void show_status() {
  // Armed without a task is a state of its own: there is no plan to describe yet, so nothing
  // further is looked up.
  if (plan_mode::is_pending_task())
    return console().print("PLAN mode is armed; describe the task in the next message.");
  console().print_format("PLAN mode is [bold]{}[/].", plan_mode::is_plan_mode() ? "active" : "not active");
  const std::optional<work::WorkItem> planned = planned_work();
  if (!planned) return;
  console().print_format("  {}\n  [muted]{} · revision {} · {} · {}[/]", planned->objective, planned->id,
                         planned->current_revision, to_string(planned->status),
                         planned->approved_revision > 0 ? "approved" : "not approved");
  // The file belongs to a current plan only; when the details above came from the session's active
  // work, no path is printed.
  if (const auto plan = plan_mode::get_current_plan())
    console().print_format("  [muted]{}[/]", abbreviate_home(plan->file));
}

void list_plans() {
  tui::Table table({{.header = "Plan", .style = "accent", .no_wrap = true},
                    {"Status"},
                    {"Revision"},
                    {"Changed", "muted"},
                    {"Title"}});
  // A saved plan with revision 0 gets a blank cell. Names and titles are escaped because table
  // cells are read as markup, where a "[" could be taken for a style tag.
  for (const plan_mode::SavedPlan& plan : plan_mode::list_plans())
    table.add_row({escape(plan.name), plan.status, plan.revision ? std::to_string(plan.revision) : "",
                   format_local("%Y-%m-%d %H:%M", plan.mtime), escape(first_line(plan.title))});
  if (table.row_count() == 0) return console().print("[dim]No saved plans.[/]");
  console().print(table);
}

// A bare /plan counts as status. Submit is the one valid word left after the usage check, so a new
// subcommand has to be dispatched above that check.
void cmd_plan(Invocation& call) {
  const std::string word = call.subcommand("status");
  if (word == "enter") return start_planning(call);
  if (word == "revise") return revise_plan(text_after_subcommand(call));
  if (word == "approve") return approve_plan_and_run();
  if (word == "exit") return exit_planning();
  if (word == "status") return show_status();
  if (word == "list") return list_plans();
  if (word != "submit")
    throw SlashCommandUsageError("Usage: /plan [enter <task>|submit|revise <feedback>|approve|exit|status|list]");
  if (const std::optional<Review> review = submit_plan())
    console().print_format("[green]Revision {} submitted.[/] [dim]Review it with /plan approve.[/]",
                           review->revision.revision);
}

}  // namespace

bool show_plan_approval_menu() {
  if (!plan_mode::is_plan_mode()) return false;
  if (ui::seams().agents_view->is_open()) {
    console().print(
        "[yellow]A plan is ready for review — press Esc to leave the /agents view and approve it in the main CLI.[/]");
    return false;
  }
  const std::optional<plan_mode::Plan> plan = plan_mode::get_current_plan();
  // The status test comes before the review, so a draft that was not submitted never raises the
  // question after a turn. The optional result is reduced to whether approval was given; the
  // caller, not this function, starts the work.
  return plan && plan->work.status == work::WorkStatus::review_pending && review_and_approve_current_plan();
}

void approve_plan_and_run() {
  if (const std::optional<Review> approved = review_and_approve_current_plan())
    ask_agent("Execute the approved plan for: " + approved->work.objective);
}

void start_planning(const Invocation& call) {
  const std::string task = text_after_subcommand(call);
  const Outcome armed = work::apply_mode_choice("plan");
  // With no task the mode is only armed and its outcome printed; the task is then expected in the
  // next message. A refused switch leaves by the same way.
  if (!armed || task.empty()) return print_outcome(armed);
  // The plan is tied to a session, so an id is made sure of before plan mode is entered.
  const plan_mode::Plan plan = plan_mode::enter_plan_mode(task, runtime::ensure_session_id(*call.repl.state));
  console().print_format("[green]Entered PLAN mode.[/] [dim]{}[/]", abbreviate_home(plan.file));
  ask_agent(task);
}

void register_plan_command() { register_command("/plan", {cmd_plan}); }

}  // namespace qorvane::commands
