// /prompt: capture an incident for Prompt Lab, review and test its patches, and switch them on.

#include "base/utf8.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/replies.hpp"
#include "labs/prompt/optimizer.hpp"
#include "labs/prompt/packs.hpp"
#include "labs/prompt/skill_patches.hpp"
#include "labs/prompt/store.hpp"
#include "labs/prompt/workers.hpp"
#include "runtime/current_agent.hpp"
#include "terminal/arbiter.hpp"
#include "tui/console.hpp"
#include "tui/markup.hpp"
#include "tui/panel.hpp"
#include "tui/text.hpp"
#include "ui/line_input.hpp"
#include "ui/output_blocks.hpp"
#include "ui/question.hpp"
#include "ui/select_dialog.hpp"

namespace qorvane::commands {
namespace {

namespace lab = labs::prompt_lab;
namespace opt = labs::prompt_opt;
using tui::console;
using tui::escape;

// Parts the status from the text after it in picker and completion rows.
constexpr std::string_view bullet = "•";

// The joined lines are parsed as markup, so callers must pass stored or typed text through
// escape() first. Otherwise a bracket in an issue or an agent id could be read as a style tag.
void panel(const Strings& markup_lines, const std::string& title, const std::string& border) {
  console().print(tui::Panel(tui::Text::from_markup(join(markup_lines, "\n")), title, border));
}

// Bundles what the lab needs from the REPL to start workers; create, chat and test each build it
// afresh from their call.
lab::Host host_of(const Invocation& call) { return {.deps = call.repl.deps, .session = call.repl.sign_in}; }

// The gate in front of the changes that hot-reload a prompt or skill. Callers return when it
// yields false, before they touch the store. They pass the body as plain text, without the
// escape() that panel lines need.
bool confirmed(std::string title, std::string body, std::string question) {
  return ui::confirm(
      {.title = std::move(title), .body = std::move(body), .question = std::move(question), .waits_for_answer = true});
}

/// The id given, else the active branch's candidate.
std::string patch_or_candidate(const std::string& given) { return or_default(given, lab::active_patch_id()); }

// Runs when no subcommand matched, so the whole argument text is the issue and no leading word is
// cut off. A bare /prompt falls back to the general review request.
void create(Invocation& call) {
  const std::string issue =
      or_default(decode_text_arg(call.raw_args), "Review the latest AI behavior and identify what should improve");
  // The conversation is copied at this moment and handed to the branch as JSON, so the diagnosis
  // has the chat as it stood when the incident was reported.
  const Json chat = Json(call.repl.chat_history->snapshot());
  const Json branch = lab::create_branch(issue, host_of(call), chat);
  Strings lines{"[bold]Prompt Lab branch created[/]", "", "Branch: " + escape(branch["id"].text()),
                "Status: " + escape(or_default(branch["status"].text(), "CAPTURED")),
                "Issue: " + escape(branch["description"].text())};
  // An empty worker id is not a failure of the command: the branch and its snapshot exist, only no
  // diagnosis is under way.
  if (const std::string worker = branch["worker_agent_id"].text(); !worker.empty()) {
    lines.push_back("Worker: " + escape(worker));
  } else {
    lines.push_back("[yellow]No active parent agent; snapshot saved without a worker.[/]");
  }
  lines.push_back("");
  lines.push_back(
      "[dim]The main task and active prompt are unchanged. Use /prompt status, /prompt chat <message>, and /prompt "
      "review.[/]");
  panel(lines, "Prompt Lab", "cyan");
}

// Descriptions are cut to 80 characters before escaping, so the cut cannot fall inside an escape
// sequence and leave broken markup.
void branches() {
  const std::vector<Json> all = lab::list_branches();
  if (all.empty()) return console().print("[dim]No Prompt Lab branches in this project.[/]");
  console().print("[bold]Prompt Lab branches[/]");
  for (const Json& branch : all) {
    console().print(fmt::format("  [cyan]{}[/] [dim]{}[/] — {}", escape(branch["id"].text()),
                                escape(branch["status"].text()),
                                escape(first_chars(branch["description"].text(), 80))));
  }
}

// Takes the id from the command line or from a searchable picker, and leaves the check that the
// branch exists to set_active_branch, whose outcome is printed.
void open(const Invocation& call) {
  std::string id = call.arg(1);
  if (id.empty()) {
    const std::vector<Json> branches = lab::list_branches();
    // can_offer gets both the text for an empty list and the command to type instead of picking.
    // When it says no, the function ends here, so the cancellation message below is kept for a
    // picker the user closed.
    if (!can_offer(branches.size(), "No Prompt Lab branch yet: /prompt <issue> starts one.",
                   "/prompt open <branch-id>")) {
      return;
    }
    const auto chosen = ui::choose_record(
        branches, "Open Prompt Lab Branch",
        [](const Json& branch) {
          return ui::Choice{branch["id"].text(), fmt::format("{} {} {}", branch["status"].text(), bullet,
                                                             first_chars(branch["description"].text(), 100))};
        },
        {.search = true});
    // Closing the picker leaves the id empty, which the next check reports as cancelled.
    if (chosen) id = (*chosen)["id"].text();
  }
  if (id.empty()) return console().print("[dim]Branch selection cancelled.[/]");
  print_outcome(lab::set_active_branch(id));
}

// Adds feedback to the active branch and starts a worker on it. The message is all the text after
// the word "chat", taken from the raw arguments so that its spacing and quotes are not lost to
// word splitting.
void chat(const Invocation& call) {
  const std::string message = decode_text_arg(raw_tail_after_word(call.raw_args).second);
  const Json branch = lab::read_branch();
  if (branch.is_null()) return console().print("[yellow]No active Prompt Lab branch. Run /prompt <issue> first.[/]");
  if (message.empty()) return console().print("[yellow]Usage: /prompt chat <feedback or refinement>[/]");
  const std::string id = branch["id"].text();
  // The note is stored before the worker is started. If there is no parent agent, the command ends
  // with an error but the feedback is still on the branch.
  lab::add_branch_note(id, message, "user-feedback");
  const std::string worker = lab::start_worker(id, host_of(call), message);
  if (worker.empty()) return console().print("[red]Could not start refinement worker; no active parent agent.[/]");
  console().print_format("[green]Prompt Lab refinement worker started: {}[/]", escape(worker));
}

// Needs a branch that is not null; cmd_prompt checks this and sends the other case to
// optimizer_status.
void status(const Json& branch) {
  const std::string candidate = branch["candidate_patch_id"].text();
  // Without a candidate the patch stays a null Json, and test_state is asked about that, so the
  // panel has a test line in either case.
  const Json patch = candidate.empty() ? Json() : lab::read_patch(candidate);
  const Json profile = lab::get_active_profile();
  panel({"Branch: " + escape(or_default(branch["id"].text(), "?")),
         "Status: " + escape(or_default(branch["status"].text(), "?")),
         "Candidate: " + escape(or_default(candidate, "(none)")), "Tests: " + lab::test_state(patch),
         "Active profile: " + escape(profile["name"].text()),
         fmt::format("Active overlays: {}", profile["patches"].size())},
        "Prompt Lab Status", "cyan");
}

void patches() {
  const std::vector<Json> all = lab::list_patches();
  if (all.empty()) return console().print("[dim]No Prompt Lab patches in this project.[/]");
  console().print("[bold]Prompt Lab patches[/]");
  for (const Json& patch : all) {
    console().print(fmt::format("  [cyan]{}[/] [dim]{}[/] — {}", escape(patch["id"].text()),
                                escape(patch["status"].text()), escape(patch["title"].text())));
  }
}

// The fallback of review for ids that are not lab patches. It reads from the older optimizer
// store, which the apply and discard subcommands work on.
void review_candidate(const std::string& id) {
  const Json candidate = opt::read_candidate(id);
  if (candidate.is_null()) return console().print("[yellow]No Prompt Lab or legacy candidate found.[/]");
  ui::print_long_panel(fmt::format("Legacy candidate: {}\n\n{}", escape(or_default(candidate["id"].text(), "?")),
                                   escape(candidate["body"].text())),
                       "Legacy Prompt Candidate");
}

// Builds one long panel from a patch: its diagnosis, rationale, overlay and regression cases, then
// the last report and, below it, the result of each case with both replies.
void review(const Invocation& call) {
  const std::string id = patch_or_candidate(call.arg(1));
  const Json patch = id.empty() ? Json() : lab::read_patch(id);
  // Passes on what the user typed, not the id with the branch's candidate filled in. A legacy id
  // typed here is thus looked up as such, and with no argument the choice is left to
  // read_candidate.
  if (patch.is_null()) return review_candidate(call.arg(1));
  Strings cases;
  for (const Json& test : patch["tests"].items()) {
    cases.push_back(fmt::format("- {}: {}", escape(test["name"].text()), escape(test["expected"].text())));
  }
  const auto& runs = patch["test_runs"].items();
  // Runs are kept oldest first, so the last one is the latest. The back() calls here and below
  // must stay behind the empty check, as a list without elements has no last one.
  const std::string report = runs.empty() ? "(not tested)" : escape(runs.back()["report"].text());
  Strings tested;
  // An old pass says nothing about an overlay that was edited later. The warning goes in front of
  // the case results so that a reader does not take their "passed" for the present text.
  if (!runs.empty() && !lab::latest_run_is_current(patch)) {
    tested.push_back(
        "[yellow]The overlay changed after this run, so it counts as not passed. Run /prompt test "
        "again.[/]");
  }
  const auto verdict = [](const Json& passed) { return passed.as_bool() ? "passed" : "FAILED"; };
  // With no run a null Json stands in, and the loop relies on it having no items. Then tested
  // stays empty and the panel ends with "(not tested)".
  const Json latest = runs.empty() ? Json() : runs.back();
  for (const Json& result : latest["cases"].items()) {
    tested.push_back("");
    tested.push_back(fmt::format("- {}: baseline {}, candidate {}", escape(result["name"].text()),
                                 verdict(result["baseline_passed"]), verdict(result["candidate_passed"])));
    tested.push_back("  Judge: " + escape(or_default(result["reason"].text(), "(no reason given)")));
    tested.push_back("  Baseline reply: " + escape(result["baseline_reply"].text()));
    tested.push_back("  Candidate reply: " + escape(result["candidate_reply"].text()));
  }
  const Strings lines{"Patch: " + escape(id),
                      "Status: " + escape(patch["status"].text()),
                      "",
                      "[bold]Diagnosis[/]",
                      escape(patch["diagnosis"].text()),
                      "",
                      "[bold]Rationale[/]",
                      escape(patch["rationale"].text()),
                      "",
                      "[bold]Overlay[/]",
                      escape(patch["content"].text()),
                      "",
                      "[bold]Regression cases[/]",
                      cases.empty() ? "(none)" : join(cases, "\n"),
                      "",
                      "[bold]Latest test report[/]",
                      report};
  // The line break is added only when there are case lines, so an untested patch gets no blank
  // tail.
  const std::string cases_shown = tested.empty() ? "" : "\n" + join(tested, "\n");
  ui::print_long_panel(join(lines, "\n") + cases_shown, "Prompt Lab Review");
}

// Only starts the test; the outcome printed here tells whether it could start, and the results are
// read later through /prompt review.
void test(const Invocation& call) {
  const std::string id = patch_or_candidate(call.arg(1));
  if (id.empty()) return console().print("[yellow]No candidate patch. Wait for diagnosis or run /prompt chat.[/]");
  print_outcome(lab::start_test(id, host_of(call)).outcome);
}

// Turns a patch on in four steps: find it, require a passing test or --force, show a preview to
// confirm, then activate. Each step ends the command when it fails, so nothing changes before the
// last one.
void activate(const Invocation& call) {
  const bool force = call.has_flag("--force");
  std::string given;
  // Takes the first argument that is not the flag, so the order is free. For "/prompt activate
  // --force p1", args[1] is skipped and args[2] gives p1. With the flag alone, given stays empty
  // and the active branch's candidate is used. The scan starts at 1 because args[0] is the
  // subcommand.
  for (size_t i = 1; i < call.args.size(); ++i) {
    if (call.args[i] != "--force") {
      given = call.args[i];
      break;
    }
  }
  const std::string id = patch_or_candidate(given);
  const Json patch = id.empty() ? Json() : lab::read_patch(id);
  if (patch.is_null()) return console().print("[red]Prompt Lab patch not found.[/]");
  // Read once and used twice: it decides whether --force is needed, and whether the confirmation
  // carries the warning. Using --force on a patch that has passed therefore adds no warning.
  const bool passed = lab::latest_test_passed(patch);
  if (!passed && !force) {
    return console().print(
        "[red]The latest regression run has not passed. Run /prompt test first, or explicitly use --force.[/]");
  }
  const lab::Preview preview = lab::preview_activation(id);
  // A patch that cannot be previewed is not offered for confirmation; the reason is printed
  // instead.
  if (!preview.shown) return print_outcome(preview.shown);
  const std::string body = (passed ? "" : "WARNING: activating without a passing test.\n\n") + preview.shown.message;
  if (!confirmed("Prompt Lab activation", body, "Activate this prompt overlay and hot-reload now?")) {
    return console().print("[yellow]Prompt activation cancelled.[/]");
  }
  // The digest of the preview goes along, which ties the activation to the text the user
  // confirmed. A patch file may change while the question is open. The force flag is passed on
  // too, since activate_patch gets no result of the check above.
  print_outcome(lab::activate_patch(id, force, preview.digest));
}

// An id typed by the user goes straight to the confirmation, without a look at its status. Only
// the picker narrows the list beforehand.
void disable(const Invocation& call) {
  std::string id = call.arg(1);
  if (id.empty()) {
    std::vector<Json> active;
    for (Json& patch : lab::list_patches()) {
      // Offers just the overlays that are switched on, as the others have nothing to disable. The
      // comparison is exact, so the stored status must be in capitals.
      if (patch["status"].text() == "ACTIVE") active.push_back(std::move(patch));
    }
    if (!can_offer(active.size(), "No prompt overlay is active: nothing to disable.", "/prompt disable <patch-id>")) {
      return;
    }
    const auto chosen = ui::choose_record(active, "Disable Prompt Overlay", [](const Json& patch) {
      return ui::Choice{patch["id"].text(), patch["title"].text()};
    });
    if (chosen) id = (*chosen)["id"].text();
  }
  if (id.empty()) return console().print("[dim]Prompt overlay selection cancelled.[/]");
  if (!confirmed("Prompt Lab change", "Patch: " + id, "Disable this overlay and hot-reload now?")) {
    return console().print("[yellow]Prompt change cancelled.[/]");
  }
  print_outcome(lab::disable_patch(id));
}

// One wording for the count, shared by the profile list, the picker of use and the completion
// rows.
std::string patch_count(const Json& profile) { return fmt::format("{} patch(es)", profile["patches"].size()); }

void profiles() {
  for (const Json& profile : lab::list_profiles()) {
    // The active profile gets a star and the others a blank of the same width, so the names stay
    // in one column.
    console().print(fmt::format("{} [cyan]{}[/] [dim]{}[/]", profile["active"].as_bool() ? "[green]*[/]" : " ",
                                escape(profile["name"].text()), patch_count(profile)));
  }
}

void profile(const Invocation& call) {
  // Three words are the least that make sense: "profile", "create" and the name. The check also
  // keeps begin() + 3 below within the list.
  if (call.args.size() < 3 || to_lower(call.arg(1)) != "create") {
    return console().print("[yellow]Usage: /prompt profile create <name> [patch-id ...][/]");
  }
  // For "/prompt profile create fast p1 p2" the name is args[2], "fast", and the patches are p1
  // and p2. With no ids the range is empty and the profile is created without patches.
  print_outcome(lab::create_profile(call.arg(2), Strings(call.args.begin() + 3, call.args.end())));
}

// Switches to a named or picked profile, after showing which overlays it brings and the digest of
// each.
void use(const Invocation& call) {
  const std::vector<Json> all = lab::list_profiles();
  std::string name = call.arg(1);
  if (name.empty()) {
    if (!can_offer(all.size(), "No prompt profile yet: /prompt profile create <name> makes one.",
                   "/prompt use <profile>")) {
      return;
    }
    const auto chosen = ui::choose_record(all, "Select Prompt Profile", [](const Json& each) {
      return ui::Choice{each["name"].text(), patch_count(each)};
    });
    if (chosen) name = (*chosen)["name"].text();
  }
  if (name.empty()) return console().print("[dim]Profile selection cancelled.[/]");
  // Nothing here means that the profile does not exist, while an empty list is a valid profile
  // that turns on no overlay. The two must be told apart, because switching to the empty one is
  // allowed.
  const auto patches = lab::profile_patches(name);
  if (!patches) return console().print_format("[red]Profile {} not found.[/]", escape(name));
  Strings body{"Profile: " + name, patches->empty() ? "Patches: none; it turns on no overlay." : "Patches:"};
  // An empty digest marks a patch whose content could not be vouched for. It is still listed, so
  // the user sees it before answering.
  for (const lab::ProfilePatch& patch : *patches)
    body.push_back(fmt::format("  - {} (SHA-256 {})", patch.id, or_default(patch.digest, "missing or invalid")));
  if (!confirmed("Prompt Lab profile switch", join(body, "\n"), "Switch profile and hot-reload now?")) {
    return console().print("[yellow]Profile switch cancelled.[/]");
  }
  // Hands over the same list that was shown, digests included, so the switch can be held to what
  // the user confirmed rather than to a fresh reading.
  print_outcome(lab::switch_profile(name, patches));
}

// Takes no id: the lab decides which change was the latest, and one call reverts one change.
void rollback() {
  if (!confirmed("Prompt Lab rollback", "The latest prompt activation, disable, or profile switch will be reverted.",
                 "Roll back and hot-reload now?")) {
    return console().print("[yellow]Prompt rollback cancelled.[/]");
  }
  print_outcome(lab::rollback());
}

void help() {
  static const std::vector<std::pair<std::string_view, std::string_view>> rows = {
      {"/prompt [issue]", "Capture an incident and start diagnosis"},
      {"/prompt chat <message>", "Refine with AI in the active branch"},
      {"/prompt status|branches|patches", "Inspect project state"},
      {"/prompt review [patch-id]", "Review diagnosis, overlay, and tests"},
      {"/prompt test [patch-id]", "Run an isolated AI regression evaluation"},
      {"/prompt activate [id] [--force]", "Confirm, activate, and hot-reload"},
      {"/prompt disable <id>", "Confirm and disable an overlay"},
      {"/prompt profiles|use <name>", "Manage switchable prompt profiles"},
      {"/prompt rollback", "Confirm and undo latest prompt change"},
  };
  console().print("[bold]Prompt Lab[/]");
  // The usage is padded to 33 columns first and the whole row is escaped afterwards, so escape
  // characters do not count towards the width. Without the escape, "[issue]" and "[id]" could be
  // taken for style tags. The longest usage has 31 characters, which leaves two spaces.
  for (const auto& [usage, description] : rows) console().print(escape(fmt::format("  {:<33}{}", usage, description)));
}

using UsageRows = std::vector<std::pair<std::string_view, std::string_view>>;

/// The dash of each row stands in that column, or one space after a longer usage.
void print_usage(const UsageRows& rows, size_t dash_column) {
  console().print("Usage:");
  for (const auto& [usage, description] : rows) {
    const size_t used = 2 + usage.size();
    // With the dash column at 31, "/prompt feedback <desc>" has 23 characters, so used is 25 and
    // pad is 30 - 25 = 5. "/prompt apply [id] [--force]" has 28, so used is 30 and the row gets
    // the single space. The comparison comes first because the sizes are unsigned and the
    // subtraction would wrap for longer rows.
    const size_t pad = used + 1 < dash_column ? dash_column - 1 - used : 1;
    console().print(fmt::format("  [bold]{}[/]{}— {}", escape(usage), std::string(pad, ' '), escape(description)));
  }
}

// Also the answer to feedback, optimize, export, install and publish when their argument is
// missing. The help subcommand prints the other table.
void optimizer_usage() {
  static const UsageRows rows = {
      {"/prompt feedback <desc>", "Capture feedback & spawn optimizer"},
      {"/prompt fail", "Show failure template (v3)"},
      {"/prompt optimize <id>", "Spawn optimizer for a feedback id"},
      {"/prompt status", "Show optimization status"},
      {"/prompt review [id]", "Review cli.prop candidate patch"},
      {"/prompt apply [id] [--force]", "Apply candidate to cli.prop"},
      {"/prompt discard [id]", "Strip applied cli.prop patch"},
      {"/prompt list", "List all candidates (cli.prop + skill)"},
      {"/prompt skill list|review|apply|discard <id>", "Manage skill patches"},
      {"/prompt export <id> [path]", "Export portable pack"},
      {"/prompt install <path|url>", "Import a shared pack"},
      {"/prompt publish <id>", "Publish to community"},
  };
  print_usage(rows, 31);
}

// An empty string means that there is no agent; callers test for it before they spawn an
// optimizer, which needs a parent.
std::string current_agent_id() {
  const runtime::AgentPtr agent = runtime::get_current_agent();
  return agent ? agent->id : "";
}

void feedback(const Invocation& call) {
  if (call.args.size() < 2) return optimizer_usage();
  // The feedback is stored before anything is known about an agent. Both early returns below can
  // therefore name an id that the user can give to /prompt optimize later.
  const std::string id = opt::capture_feedback(decode_text_arg(raw_tail_after_word(call.raw_args).second))["id"].str();
  const std::string parent = current_agent_id();
  if (parent.empty()) {
    return panel({fmt::format("[bold]Feedback captured.[/] (ID: {})", id), "",
                  "[dim]No active agent to spawn the optimizer from. Run[/]",
                  fmt::format("[bold]/prompt optimize {}[/][dim] when an agent is active.[/]", id)},
                 "Prompt Optimization", "cyan");
  }
  const std::string child = opt::spawn_optimizer(id, parent, call.repl.deps, call.repl.sign_in);
  if (child.empty()) {
    return panel({fmt::format("Feedback captured. (ID: {})", id), "",
                  "[yellow]Optimizer spawn failed — max depth may be reached.[/]",
                  fmt::format("[dim]Run /prompt optimize {} later from the REPL.[/]", id)},
                 "Prompt Optimization", "yellow");
  }
  panel({"[bold]Feedback captured.[/] Optimizer spawned in background.", "", "Feedback ID: " + id,
         "Optimizer agent: " + escape(child), "", "[dim]The main task continues uninterrupted. The candidate will[/]",
         "[dim]arrive via inbox when ready. Run [/][bold]/prompt status[/][dim] to check.[/]"},
        "Prompt Optimization", "green");
}

// The second half of feedback on its own: it starts an optimizer for a record that was captured
// earlier, and stores nothing itself.
void optimize(const Invocation& call) {
  if (call.args.size() < 2) return optimizer_usage();
  const std::string parent = current_agent_id();
  if (parent.empty()) return console().print("[red]No active agent. /hire one first.[/]");
  const std::string child = opt::spawn_optimizer(call.arg(1), parent, call.repl.deps, call.repl.sign_in);
  if (child.empty()) return console().print("[red]Spawn failed (max depth reached?)[/]");
  console().print_format("[green]Optimizer spawned: {}[/]", escape(child));
}

// Reached through /prompt status when no lab branch is active. An argument, if there is one, is
// passed on to select the record.
void optimizer_status(const Invocation& call) {
  const Json record = opt::get_optimization_state(call.arg(1));
  if (record.empty()) return console().print("[dim]No active prompt optimization.[/]");
  panel({"Status: " + escape(or_default(record["status"].text(), "?")),
         "Feedback: " + escape(record["feedback_id"].text()),
         "Candidate: " + escape(or_default(record["candidate_id"].text(), "(none)"))},
        "Prompt Optimization Status", "cyan");
}

// The older counterpart of activate. It changes cli.prop itself instead of switching on an
// overlay, so the whole patch text is put into the question.
void apply(const Invocation& call) {
  std::string id;
  // As in activate, the flag may stand before or after the id.
  for (size_t i = 1; i < call.args.size(); ++i) {
    if (call.args[i] != "--force") {
      id = call.args[i];
      break;
    }
  }
  const Json candidate = opt::read_candidate(id);
  if (candidate.is_null()) return console().print("[red]No legacy candidate found to apply.[/]");
  if (!confirmed("Legacy prompt activation",
                 fmt::format("Candidate: {}\n\n{}", or_default(candidate["id"].text(), "?"), candidate["patch"].text()),
                 "Modify cli.prop and hot-reload this legacy patch?")) {
    return console().print("[yellow]Legacy prompt activation cancelled.[/]");
  }
  print_outcome(opt::apply_candidate(id, call.has_flag("--force")));
}

// An empty id is allowed and stands for the candidate now applied, which the confirmation spells
// out.
void discard(const Invocation& call) {
  const std::string id = call.arg(1);
  if (!confirmed("Legacy prompt rollback", "Candidate: " + or_default(id, "(active legacy candidate)"),
                 "Remove the active legacy patch and hot-reload?")) {
    return console().print("[yellow]Legacy prompt rollback cancelled.[/]");
  }
  print_outcome(opt::discard_candidate(id));
}

void list_candidates() {
  const std::vector<Json> all = opt::list_candidates();
  if (all.empty()) return console().print("[dim]No candidates. Run /prompt feedback or /prompt fail to start.[/]");
  console().print("[bold]All candidates:[/]");
  for (const Json& each : all) {
    // Records without a type count as cli.prop candidates.
    const std::string type = or_default(each["type"].text(), "cli_prop");
    // Only skill patches have a target to show, and it is in a record of its own. If that record
    // cannot be read, the row is printed without the target rather than dropped.
    const Json skill = type == "skill_patch" ? opt::read_skill_patch(each["id"].text()) : Json();
    const std::string target =
        skill.is_null() ? "" : fmt::format(" [{}/{}]", skill["skill_name"].text(), skill["skill_file"].text());
    console().print(fmt::format("  [cyan]{}[/] [dim]{}[/] {}{} — {}", escape(each["id"].text()),
                                escape(each["status"].text()), escape(type), escape(target),
                                escape(first_chars(each["feedback"].text(), 40))));
  }
}

// Declared ahead because fail uses it and stands above the definition.
void save_failure_report(const Invocation& call, const Json& given);

/// The report asked field by field; none when the user leaves the form.
std::optional<Json> ask_failure_report() {
  console().print(tui::Panel(tui::Text("Enter a concise failure report. Task and actual behavior are required."),
                             "Prompt Failure Report", "cyan"));
  Json report = Json::object();
  // Stores the trimmed answer and tells whether there was one. An empty line is an answer and the
  // form goes on; no answer means that the user left. Since the calls are joined with ||, the
  // first one that fails ends the questions.
  const auto ask = [&](const char* key, std::string_view prompt) {
    const auto answer = ui::safe_input_line(prompt);
    if (answer) report.set(key, trim(*answer));
    return answer.has_value();
  };
  if (!ask("task", "Task: ") || !ask("expected", "Expected behavior: ") || !ask("actual", "Actual behavior: ")) {
    return std::nullopt;
  }
  // Row 0 is the way to choose no category, so the real ones start at 1. The test of the index
  // below depends on this order.
  std::vector<ui::Choice> rows{{"Unspecified", ""}};
  for (std::string_view category : opt::failure_categories) rows.push_back({std::string(category), ""});
  const ui::Selection chosen = ui::select_dialog(
      rows,
      {.title = "Failure category", .full_screen = false, .hint = "↑↓ navigate  ↵ select  Esc/q keep unspecified"});
  // Row 0 and a closed dialog both store an empty category; closing the dialog does not leave the
  // form. Picking row 1 stores the label of the first entry of failure_categories.
  report.set("category", chosen.index && *chosen.index > 0 ? rows[*chosen.index].label : "");
  if (!ask("minimal_fix", "Minimal fix (optional): ") || !ask("regression_tests", "Regression tests (optional): ")) {
    return std::nullopt;
  }
  return report;
}

// Three ways in: the form on a terminal, the template when there is neither an argument nor a
// terminal, and JSON given as the argument. The form and the JSON both end in save_failure_report,
// so they meet the same checks.
void fail(const Invocation& call) {
  const std::string rest = trim(raw_tail_after_word(call.raw_args).second);
  if (rest.empty() && terminal::is_interactive()) {
    if (const auto report = ask_failure_report()) save_failure_report(call, *report);
    return;
  }
  if (rest.empty()) {
    console().print(tui::Panel(tui::Text(opt::failure_template()), "Failure Report Template (v3)", "cyan"));
    return console().print(
        "[dim]In a non-interactive shell pass a JSON object, for example: /prompt fail "
        "'{\"task\":\"...\",\"actual\":\"...\"}'[/]");
  }
  std::optional<Json> report;
  std::string problem;
  // Quotes may reach the command in more than one shape, so the possible readings are tried in
  // order and the first that parses is taken. If none does, problem holds the error of the last
  // one.
  for (const std::string& candidate : json_arg_candidates(rest)) {
    try {
      report = Json::parse(candidate);
      break;
    } catch (const std::exception& error) {
      problem = error.what();
    }
  }
  if (!report) {
    console().print_format("[red]Invalid failure-report JSON: {}[/]", escape(problem));
    return console().print("[dim]Use /prompt fail with no arguments for an interactive form.[/]");
  }
  // Text such as [1] or "abc" parses as JSON but has no fields to read, so it is turned away here.
  if (!report->is_object()) return console().print("[red]Failure report must be a JSON object.[/]");
  save_failure_report(call, *report);
}

void save_failure_report(const Invocation& call, const Json& given) {
  const std::optional<Json> report = given;
  if ((*report)["task"].text().empty() && (*report)["actual"].text().empty()) {
    return console().print("[red]Task or actual behavior is required; report not saved.[/]");
  }
  // No category is fine, but a given one must be on the list. The form can only produce listed
  // names, so this check matters for reports typed as JSON.
  if (const std::string category = (*report)["category"].text();
      !category.empty() && !opt::is_failure_category(category)) {
    console().print_format("[red]Invalid category: {}[/]", escape(category));
    return console().print_format("[dim]Use one of: {}[/]", escape(join(opt::failure_categories, "; ")));
  }
  // Saved before an optimizer is tried, so the report is kept and its id shown even when none
  // starts.
  const std::string id = opt::capture_structured_failure(*report)["id"].str();
  const std::string parent = current_agent_id();
  const std::string child = parent.empty() ? "" : opt::spawn_optimizer(id, parent, call.repl.deps, call.repl.sign_in);
  panel({"Feedback ID: " + id,
         child.empty() ? "Optimizer not started (no active agent)." : "Optimizer: " + escape(child)},
        "Failure report saved", "green");
}

// Names a patch's target as skill/file, with a question mark for a part that the record lacks.
std::string skill_target(const Json& patch) {
  return fmt::format("{}/{}", or_default(patch["skill_name"].text(), "?"), or_default(patch["skill_file"].text(), "?"));
}

/// What a patch changes: the block for append, both texts for replace.
std::string skill_change(const Json& patch) {
  // Any mode other than "append" is shown as a replacement.
  if (patch["mode"].text() == "append") return patch["patch"].text();
  return fmt::format("OLD:\n{}\n\nNEW:\n{}", patch["old_string"].text(), patch["new_string"].text());
}

// The id for review, apply and discard, typed or picked. An empty result means that the picker
// yielded none, and each caller must handle that.
std::string pick_skill_patch(const Invocation& call, const std::string& title) {
  // Starts at 2, as args[0] is "skill" and args[1] the action. For "/prompt skill apply --force
  // s1", args[2] is passed over and args[3] is returned.
  for (size_t i = 2; i < call.args.size(); ++i) {
    if (call.args[i] != "--force") return call.args[i];
  }
  const auto chosen = ui::choose_record(opt::list_skill_patches(), title, [](const Json& each) {
    return ui::Choice{each["id"].text(), fmt::format("{} {} {}", each["status"].text(), bullet, skill_target(each))};
  });
  return chosen ? (*chosen)["id"].text() : "";
}

void skill_usage() {
  static const UsageRows rows = {
      {"/prompt skill list", "List skill patches"},
      {"/prompt skill review <id>", "Review a skill patch"},
      {"/prompt skill apply <id> [--force]", "Apply a skill patch"},
      {"/prompt skill discard <id>", "Discard a skill patch"},
  };
  print_usage(rows, 33);
}

// A second level of dispatch below cmd_prompt, with the action matched in any case. Unlike there,
// an unknown or missing action prints the usage and creates nothing.
void skill(const Invocation& call) {
  const std::string action = to_lower(call.arg(1));
  if (action == "list") {
    const std::vector<Json> all = opt::list_skill_patches();
    if (all.empty()) return console().print("[dim]No skill patches. Run /prompt fail to start diagnosis.[/]");
    console().print("[bold]Skill patches:[/]");
    for (const Json& each : all) {
      console().print(fmt::format("  [cyan]{}[/] [dim]{}[/] — {} ({})", escape(each["id"].text()),
                                  escape(each["status"].text()), escape(skill_target(each)),
                                  escape(or_default(each["mode"].text(), "?"))));
    }
    return;
  }
  if (action == "review") {
    const std::string id = pick_skill_patch(call, "Review Skill Patch");
    // A closed picker and an unknown id both end up as a null patch and share one message.
    const Json patch = id.empty() ? Json() : opt::read_skill_patch(id);
    if (patch.is_null()) return console().print("[yellow]No skill patch found. Run /prompt skill list for ids.[/]");
    // The text is put together first and escaped as a whole, because patches and rationales may
    // hold brackets of their own.
    ui::print_long_panel(
        escape(fmt::format("Skill Patch: {}\nSkill: {}\nMode: {}\n\nRationale:\n{}\n\nPatch:\n{}", id,
                           skill_target(patch), patch["mode"].text(), patch["body"].text(), skill_change(patch))),
        "Skill Patch Review");
    return console().print_format(
        "[dim]Run /prompt skill apply {0} to activate, /prompt skill discard {0} to reject.[/]", escape(id));
  }
  if (action == "apply") {
    const std::string id = pick_skill_patch(call, "Apply Skill Patch");
    if (id.empty()) return console().print("[dim]Skill patch selection cancelled.[/]");
    const Json patch = opt::read_skill_patch(id);
    // The full change is shown before the skill is touched: the block to append, or the old and
    // the new text.
    if (!confirmed("Skill prompt activation",
                   fmt::format("Patch: {}\nSkill: {}\n\n{}", id, skill_target(patch), skill_change(patch)),
                   "Modify this skill and hot-reload it?")) {
      return console().print("[yellow]Skill patch activation cancelled.[/]");
    }
    return print_outcome(opt::apply_skill_patch(id, call.has_flag("--force")));
  }
  if (action == "discard") {
    const std::string id = pick_skill_patch(call, "Discard Skill Patch");
    if (id.empty()) return console().print("[dim]Skill patch selection cancelled.[/]");
    // Discarding restores a backup rather than undoing the edit piece by piece, which is why the
    // question speaks of the backup.
    if (!confirmed("Skill prompt rollback", "Patch: " + id, "Restore the skill backup and hot-reload it?")) {
      return console().print("[yellow]Skill patch rollback cancelled.[/]");
    }
    return print_outcome(opt::discard_skill_patch(id));
  }
  skill_usage();
}

void export_pack(const Invocation& call) {
  if (call.args.size() < 2) return optimizer_usage();
  // The path may be left out; it is then passed on empty and export_pack settles the destination.
  print_outcome(opt::export_pack(call.arg(1), call.arg(2)));
}

void install_pack(const Invocation& call) {
  if (call.args.size() < 2) return optimizer_usage();
  print_outcome(opt::install_pack(call.arg(1)).outcome);
}

void publish_pack(const Invocation& call) {
  if (call.args.size() < 2) return optimizer_usage();
  const Outcome outcome = opt::publish_pack(call.arg(1), call.repl.sign_in);
  // A failed publish is printed in yellow with its message, not through print_outcome as for
  // export and install.
  console().print_format(outcome ? "[green]{}[/]" : "[yellow]{}[/]", escape(outcome.message));
}

// Matches the first word against the subcommands and hands the call on. The lab and the older
// optimizer share this one command, so some words belong to one store and some to the other.
void cmd_prompt(Invocation& call) {
  const std::string word = call.subcommand();
  if (word == "branches") return branches();
  if (word == "open") return open(call);
  if (word == "chat") return chat(call);
  if (word == "status") {
    // An active lab branch takes precedence; the optimizer's state is shown only when there is
    // none.
    if (const Json branch = lab::read_branch(); !branch.is_null()) return status(branch);
    return optimizer_status(call);
  }
  if (word == "patches") return patches();
  if (word == "review") return review(call);
  if (word == "test") return test(call);
  if (word == "activate") return activate(call);
  if (word == "disable") return disable(call);
  if (word == "profiles") return profiles();
  if (word == "profile") return profile(call);
  if (word == "use") return use(call);
  if (word == "rollback") return rollback();
  if (word == "help") return help();
  if (word == "feedback") return feedback(call);
  if (word == "optimize") return optimize(call);
  if (word == "apply") return apply(call);
  if (word == "discard") return discard(call);
  if (word == "list") return list_candidates();
  if (word == "fail") return fail(call);
  if (word == "skill") return skill(call);
  if (word == "export") return export_pack(call);
  if (word == "install") return install_pack(call);
  if (word == "publish") return publish_pack(call);
  // Whatever matched nothing above is taken as the description of an issue. A new subcommand must
  // be added before this line, or its word would start a branch.
  create(call);
}

// Completion rows for the four subcommands that take a lab patch id. All patches are listed,
// whatever their status, so disable is offered inactive ones here though its picker leaves them
// out.
Candidates patch_rows() {
  Candidates rows;
  for (const Json& patch : lab::list_patches()) {
    rows.push_back(
        {patch["id"].text(), fmt::format("{} {} {}", patch["status"].text(), bullet, patch["title"].text())});
  }
  return rows;
}

}  // namespace

void register_prompt_command() {
  // Ties the handler to its completion rows, which cover lab branches, patches and profiles.
  // Legacy candidates and skill patches have no rows, so their ids must be typed or, for skills,
  // picked.
  register_command("/prompt", {cmd_prompt,
                               {{"open", cached_candidates([] {
                                   Candidates rows;
                                   for (const Json& branch : lab::list_branches()) {
                                     rows.push_back({branch["id"].text(),
                                                     fmt::format("{} {} {}", branch["status"].text(), bullet,
                                                                 first_chars(branch["description"].text(), 60))});
                                   }
                                   return rows;
                                 })},
                                {"review|test|activate|disable", cached_candidates(patch_rows)},
                                {"activate *", flag_candidates({{"--force", "Activate without a passing test", {}}})},
                                {"use", cached_candidates([] {
                                   Candidates rows;
                                   for (const Json& each : lab::list_profiles())
                                     rows.push_back({each["name"].text(), patch_count(each)});
                                   return rows;
                                 })}}});
}

}  // namespace qorvane::commands
