/*
 * Starts, shows, advances and ends a phased workflow for the /workflow command. The active
 * workflow is kept by work::phases, and each subcommand asks for it anew. Advancing closes the
 * current phase with a summary, and the number of summaries is what the printout uses to tell
 * finished phases from the current and later ones. A phase that needs confirmation is held back
 * here until the user says approve.
 */
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/work/messages.hpp"
#include "runtime/session_id.hpp"
#include "work/displays.hpp"
#include "work/phases.hpp"

namespace qorvane::commands {
namespace {

namespace phases = work::phases;
using phases::Workflow;
using tui::console;

constexpr const char* no_workflow =
    "[dim]No workflow is active. Start one with /workflow start <name> <description>.[/]";

Candidates workflow_templates() {
  Candidates rows;
  for (const auto& definition : phases::list_workflow_templates())
    rows.push_back({definition.name, "workflow template"});
  return rows;
}

void list_templates() {
  for (const auto& definition : phases::list_workflow_templates()) {
    Strings names;
    for (const phases::Phase& phase : definition.phases) names.push_back(phase.name);
    console().print_format("[accent]{}[/]  {}\n  [muted]{}[/]", definition.name, definition.description,
                           join(names, " → "));
  }
}

void print_workflow(const Workflow& workflow) {
  console().print_format("[bold]Workflow {}[/]  {}", workflow.definition->name, workflow.description);
  // Finished phases have one summary each, in order, so the count is also the index of the current
  // phase. With 4 phases and 2 summaries, indexes 0 and 1 are completed, 2 is in progress and 3 is
  // pending; once all are closed, none is in progress.
  const size_t done = workflow.summaries.size();
  for (size_t i = 0; const phases::Phase& phase : workflow.definition->phases) {
    const std::string remark = i < done                   ? first_line(workflow.summaries[i])
                               : phase.needs_confirmation ? "needs your approval"
                                                          : "";
    const char* status = i < done ? "completed" : i == done ? "in_progress" : "pending";
    // Raised after the remark and status have read the zero-based index and before printing, so
    // the user sees phases numbered from 1.
    ++i;
    console().print("  " + work::task_line(status, std::to_string(i), phase.name, remark));
  }
}

void start(const Invocation& call) {
  // The first argument is the word "start" itself, so skipping it is in range whenever this is
  // reached.
  Strings words(call.args.begin() + 1, call.args.end());
  // The flag may stand anywhere: "--replace bugfix repair login" and "bugfix repair login
  // --replace" both leave the name "bugfix" and the description "repair login". It is removed
  // before counting, so it cannot pass for a name.
  const bool replace = std::erase(words, "--replace") > 0;
  if (words.size() < 2) throw SlashCommandUsageError("Usage: /workflow start [--replace] <name> <description>");
  // The name is checked before the running workflow is ended, so a misspelt template costs the
  // user nothing.
  if (!phases::find_template(words.front()))
    return console().print_format("[red]Unknown workflow: {}.[/] [dim]/workflow list names them.[/]", words.front());
  if (phases::current_phase() && !replace)
    return console().print("[yellow]A workflow is already active. End it with /workflow end, or add --replace.[/]");
  // Reached with a workflow active only if --replace was given; otherwise there is nothing to end
  // and the result is ignored.
  phases::end_workflow();
  const std::string description = join(std::span(words).subspan(1), " ");
  print_workflow(phases::start_workflow(words.front(), description, runtime::ensure_session_id(*call.repl.state)));
  console().print("[dim]Your next message starts the first phase.[/]");
}

// Serves both advance and approve. Approve also moves on a phase that needs no confirmation;
// advance is stopped at one that does.
void advance(const Invocation& call, bool approving) {
  const phases::Phase* phase = phases::current_phase();
  if (!phase) return console().print(no_workflow);
  if (phase->needs_confirmation && !approving)
    return console().print_format("[yellow]Phase '{}' needs your approval: /workflow approve.[/]", phase->name);
  const std::string summary = decode_text_arg(raw_tail_after_word(call.raw_args).second);
  // The user's text becomes the phase's summary: "approve looks good" stores "looks good", while a
  // bare "approve" stores "Approved by the user." The phase pointer is not used after this call,
  // which changes the current phase.
  const Workflow workflow =
      phases::advance_phase(or_default(summary, approving ? "Approved by the user." : "Ended by the user."));
  print_workflow(workflow);
  if (workflow.completed()) console().print("[green]Workflow completed.[/]");
}

void cmd_workflow(Invocation& call) {
  const std::string word = call.subcommand("status");
  if (word == "list") return list_templates();
  if (word == "start") return start(call);
  if (word == "advance" || word == "approve") return advance(call, word == "approve");
  // The result of end_workflow tells whether there was one to end, so no separate lookup is
  // needed.
  if (word == "end") return console().print(phases::end_workflow() ? "[green]Workflow ended.[/]" : no_workflow);
  if (word != "status") throw SlashCommandUsageError("Usage: /workflow {start|status|advance|approve|end|list}");
  const std::optional<Workflow> workflow = phases::get_active_workflow();
  workflow ? print_workflow(*workflow) : console().print(no_workflow);
}

}  // namespace

void register_workflow_command() {
  // The two "start" entries offer the flag and the template names side by side; once --replace is
  // typed, the third offers names only.
  register_command("/workflow", {cmd_workflow,
                                 {{"start", static_candidates({{"--replace", "Replace the active workflow"}})},
                                  {"start", cached_candidates(workflow_templates)},
                                  {"start --replace", cached_candidates(workflow_templates)}}});
}

}  // namespace qorvane::commands
