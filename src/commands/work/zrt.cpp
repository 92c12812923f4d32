/*
 * Implements the /zrt command: compiling, running, viewing and listing lane workflows, and opening
 * the Workflow Studio for everything else. A run gets a stop event set by Esc and a callback that
 * feeds the event hub and prints progress, and its result is printed once the runner returns.
 * Viewing and the studio depend on an interactive terminal; viewing falls back to a plain drawing,
 * while the studio declines.
 */
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/work/workflow_output.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/ui_hub.hpp"
#include "safety/private_files.hpp"
#include "terminal/arbiter.hpp"
#include "workflow/draw/lane.hpp"
#include "workflow/store/run_store.hpp"
#include "workflow/studio/studio.hpp"
#include "workflow/viewers/lane_viewer.hpp"
#include "workflow/zrt/grammar.hpp"
#include "workflow/zrt/runner.hpp"

namespace qorvane::commands {
namespace {

namespace zrt = workflow::zrt;
using tui::console;

void show_result(const zrt::WorkflowRunResult& result) {
  // The paused flag is fixed to false, so a ZRT result has either the "complete" or the "failed"
  // heading.
  print_workflow_result("ZRT", result.ok, false, result.pretty.value_or(result.msg));
}

void progress_line(std::string_view symbol, std::string_view style, const std::string& message) {
  print_event_line(symbol, style, message);
}

/// Hands each event to the event hub under the current agent, and prints the step events.
zrt::WorkflowEventsCallback progress_printer() {
  // The agent is looked up when the callback is made, not per event, so a whole run is filed under
  // the agent that started it. Without an agent, the id is empty and the terminal is "term0".
  const runtime::AgentPtr agent = runtime::get_current_agent();
  const std::string agent_id = agent ? agent->id : "";
  const std::string terminal = agent ? runtime::agent_scope_terminal(agent) : "term0";
  return [agent_id, terminal](const Json::Array& events) {
    // The hub receives the batch in one call, before its events are printed one by one.
    best_effort("show run events in the Agents view", [&] { runtime::ui_hub().ingest(agent_id, events, terminal); });
    for (const Json& event : events) {
      const std::string type = event["type"].str();
      // Workflow events may carry no step id; the "?" is then computed but used only by the step
      // branches.
      const std::string step = event["stepId"].is_string() ? event["stepId"].str() : "?";
      if (type == "workflow_started") {
        console().print_format("[dim]ZRT {} started[/]", event["runId"].str());
      } else if (type == "step_started") {
        progress_line("▶", "warning", step + " started");
      } else if (type == "step_completed") {
        progress_line("✓", "success", step + " completed");
      } else if (type == "step_failed") {
        progress_line("✗", "error", step + " failed");
      } else if (type == "workflow_completed") {
        progress_line("✓", "success", "ZRT " + event["runId"].str() + " completed");
      }
    }
  };
}

/// Runs at the prompt; Esc stops the run as it stops a turn.
zrt::WorkflowRunResult run_file(const std::string& path, const Invocation& call) {
  const runtime::AgentPtr agent = runtime::get_current_agent();
  const Event stop;
  // Must outlive the call to the runner, since Esc works only while it exists. It is destroyed
  // before the event it sets, and the lines typed meanwhile are queued at that point, before
  // cmd_zrt prints the result.
  const ScopeExit reader = stop_on_escape(stop);
  return zrt::run_zrt_file(path, {.deps = call.repl.deps,
                                  .session = call.repl.sign_in,
                                  .parent_id = agent ? agent->id : "",
                                  .abort_event = stop,
                                  .on_events = progress_printer()});
}

/// `/zrt view <file>`: the lane viewer at a terminal, else the lane drawing.
void view_file(const std::string& path) {
  try {
    if (terminal::is_interactive()) {
      workflow::viewers::open_lane_viewer(path);
      return;
    }
    // Reading and parsing both happen inside the try block, so an unreadable file and a syntax
    // error end in the same "zrt view failed" line as an exception from the viewer.
    const Json ast = zrt::parse(safety::private_files::read_text(path));
    console().print_format("[white]{}[/]", workflow::draw::render_lane_plain({.steps = ast}, path));
  } catch (const std::exception& error) {
    console().print_format("[red]zrt view failed: {}[/]", describe(error));
  }
}

/// The Workflow Studio on an empty session, or on the file's when it can be edited.
void open_studio(const std::string& path, const Invocation& call) {
  const runtime::AgentPtr agent = runtime::get_current_agent();
  // "primary" covers two cases: no current agent, and an agent whose name is empty.
  const std::string root = agent ? or_default(runtime::guarded(agent->name), "primary") : "primary";
  workflow::studio::StudioOptions options{.root_name = root,
                                          .deps = call.repl.deps,
                                          .session_data = call.repl.sign_in,
                                          .parent_id = agent ? agent->id : "",
                                          .terminal = agent ? runtime::agent_scope_terminal(agent) : "term0"};
  if (!path.empty()) {
    // Loading comes before the terminal check, so a file that cannot be edited is reported with
    // its own error even where the studio could not open. An empty path skips this and leaves the
    // initial session unset.
    workflow::studio::LoadedSession loaded = workflow::studio::load_zrt_file(path, root);
    if (!loaded.session) return console().print_format("[red]zrt: {}[/]", loaded.error);
    options.initial = std::move(loaded.session);
  }
  if (!terminal::is_interactive())
    return console().print("[yellow]zrt: the Workflow Studio needs an interactive terminal[/]");
  // The options are moved because they may own the loaded session; they are not used again here.
  workflow::studio::run_zrt_ui(std::move(options));
}

void cmd_zrt(Invocation& call) {
  const std::string sub = call.subcommand();
  // Takes all words after the subcommand as one path, so "/zrt run my flow.zrt" gives "my
  // flow.zrt". The min avoids an offset past the end when there are no words.
  const std::string path = join(std::span(call.args).subspan(std::min<size_t>(1, call.args.size())), " ");
  // Prints the message for success and failure alike, with no heading.
  if (sub == "status") return console().print_format("[white]{}[/]", zrt::status(call.arg(1)).msg);
  if (sub == "view") {
    if (path.empty()) return console().print_format("[yellow]Usage: /zrt {} <file.zrt>[/]", sub);
    if (!path.ends_with(".zrt") || !is_file(path)) {
      return console().print_format("[red]zrt view: no such file: {}[/]", path);
    }
    return view_file(path);
  }
  // From here the first word belongs to the path, so all the words are joined: "/zrt my flow.zrt"
  // opens "my flow.zrt", and a bare "/zrt" opens an empty session.
  if (sub != "run" && sub != "compile") return open_studio(join(call.args, " "), call);
  if (path.empty()) return console().print_format("[yellow]Usage: /zrt {} <file.zrt>[/]", sub);
  if (sub == "compile") {
    const runtime::AgentPtr agent = runtime::get_current_agent();
    // Passes the current agent's depth to the compiler, or no value when there is no agent, which
    // keeps that case distinct from depth 0.
    return show_result(
        zrt::compile_zrt_file(path, agent ? std::optional(runtime::guarded(agent->depth)) : std::nullopt));
  }
  show_result(run_file(path, call));
}

Candidates zrt_run_ids() {
  Candidates rows;
  for (const Json& run : workflow::list_run_summaries()) {
    // The counterpart of the filter in run_ids of /zrn: a run is offered by exactly one of the two
    // commands.
    if (run["kind"].str() == "zrt")
      rows.push_back({run["runId"].str(), workflow::shown_status(run) + " · " + run["source"].str()});
  }
  return rows;
}

}  // namespace

// The empty pattern offers .zrt files directly after the command, because a bare path opens the
// studio. Only status completes run ids.
void register_zrt_command() {
  register_command("/zrt", {cmd_zrt,
                            {{"", path_candidates({".zrt"})},
                             {"run|compile|view", path_candidates({".zrt"})},
                             {"status", cached_candidates(zrt_run_ids)}}});
}

}  // namespace qorvane::commands
