/*
 * Implements the /zrn command by splitting its words into a subcommand and arguments, calling the
 * ZRN runner and printing what it returns. Runs and resumes share one set of host options, in
 * which a single stop event links the Esc reader to the runner. Results of actions get a heading,
 * whereas readings such as a status print only their text unless they fail. Words that match no
 * subcommand are taken as the path of a graph to view.
 */
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/work/workflow_output.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "terminal/arbiter.hpp"
#include "tui/console.hpp"
#include "workflow/draw/metro.hpp"
#include "workflow/store/run_store.hpp"
#include "workflow/viewers/graph_viewer.hpp"
#include "workflow/zrn/runner.hpp"

namespace qorvane::commands {
namespace {

namespace zrn = workflow::zrn;
using tui::console;

// The square brackets reach the console inside a format argument, not in the markup string, when
// cmd_zrn reports a missing argument.
constexpr std::string_view usage_text =
    "Usage:\n"
    "  /zrn <file.zrn>            open the graph viewer\n"
    "  /zrn compile <file.zrn>\n"
    "  /zrn run <file.zrn>\n"
    "  /zrn resume <runId> [PASS|FAIL|verdict] [outputs-json]\n"
    "  /zrn status [runId]\n"
    "  /zrn gantt <runId>\n"
    "  /zrn cancel <runId>";

void show(const zrn::ZrnResult& result) {
  // The message stands in only when there is no pretty text at all; a pretty text that is present
  // but empty still wins, and leaves the heading alone.
  print_workflow_result("ZRN", result.ok, result.paused, result.pretty.value_or(result.msg));
}

/// A listing, a picture or a cancel is no run: it has no "complete" heading, only a failure's.
void show_reading(const zrn::ZrnResult& result) {
  if (!result.ok) return show(result);
  std::string text = trim(result.pretty.value_or(result.msg));
  if (terminal::is_interactive()) text = fit_drawing(text, console().width());
  if (!text.empty()) console().print_format("[white]{}[/]", text);
}

// Event types without a branch print nothing here, though hub_then has already handed them to the
// hub. A null node is shown as "?".
void print_event(const Json& event) {
  const std::string& type = event["type"].str();
  const std::string node = event["node"].is_null() ? "?" : event["node"].text();
  if (type == "node_started") {
    print_event_line("▶", "warning", fmt::format("ZRN node #{} started", node));
  } else if (type == "node_completed") {
    print_event_line("✓", "success", fmt::format("ZRN node #{} completed", node));
  } else if (type == "node_failed") {
    print_event_line("✗", "error", fmt::format("ZRN node #{} failed", node));
  } else if (type == "workflow_paused") {
    print_event_line("Ⅱ", "warning", fmt::format("ZRN paused at node #{}", node));
  }
}

/// The host values of a run started at the prompt; Esc stops it, resumable later.
zrn::ZrnRunOptions prompt_run(const Invocation& call, const Event& stop) {
  // The event passed in must be the one given to stop_on_escape, or Esc would set an event that
  // this run does not watch.
  const runtime::AgentPtr agent = runtime::get_current_agent();
  return {.deps = call.repl.deps,
          .session = call.repl.sign_in,
          .parent_id = agent ? agent->id : "",
          .on_events = hub_then(print_event),
          .abort_event = stop};
}

/// `/zrn <file>`: the graph viewer at a terminal, else the graph's drawing.
void view(const std::string& path) {
  // This also answers a mistyped subcommand: "/zrn foo" arrives here as the path "foo" and is
  // reported as a missing file.
  if (!path.ends_with(".zrn") || !is_file(path)) {
    return show({.ok = false, .msg = "zrn view: no such file: " + path});
  }
  if (terminal::is_interactive()) {
    try {
      workflow::viewers::open_viewer(path);
    } catch (const std::exception& error) {
      show({.ok = false, .msg = fmt::format("zrn view failed: {}", describe(error))});
    }
    return;
  }
  // Without a terminal the graph must pass validation before it is drawn; a read error is turned
  // into a failed result by zrn::refused.
  const zrn::ReadGraph read = zrn::read_and_validate(path);
  if (!read.error.empty()) return show(zrn::refused(path, read));
  console().print_format("[white]{}[/]",
                         workflow::draw::render_plain(workflow::draw::graph_from_statements(read.statements), path));
}

void resume(const Invocation& call) {
  Json outputs;
  // The words are "resume", the run id, the verdict and then the outputs, so a size above 3 means
  // outputs were given. JSON that was split at its spaces, such as {"a": 1}, is joined again
  // before parsing. Outputs that do not parse or are not an object leave the default value, and
  // the resume still goes ahead.
  if (call.args.size() > 3) {
    const std::string text = join(std::span(call.args).subspan(3), " ");
    if (const auto parsed = Json::try_parse(text); !parsed) {
      console().print("[yellow]Could not parse resume outputs JSON; ignoring.[/]");
    } else if (!parsed->is_object()) {
      console().print("[yellow]resume outputs must be a JSON object; ignoring.[/]");
    } else {
      outputs = *parsed;
    }
  }
  const Event stop;
  // Declared after the event and destroyed before it. As it lives until the function ends, lines
  // typed during the run are queued only after the result has been shown.
  const ScopeExit reader = stop_on_escape(stop);
  show(zrn::resume_zrn_run(call.arg(1), prompt_run(call, stop), or_default(call.arg(2), "PASS"), outputs));
}

void cmd_zrn(Invocation& call) {
  const std::string sub = call.subcommand("status");
  // The min keeps the offset inside an empty argument list, where a subspan from 1 would be out of
  // range. Joining the remaining words lets run and compile accept a path with spaces.
  const std::string rest = join(std::span(call.args).subspan(std::min<size_t>(1, call.args.size())), " ");
  const bool needs_argument = sub == "run" || sub == "compile" || sub == "resume" || sub == "gantt" || sub == "cancel";
  // The usage text goes out as a failed result, so it appears under the "ZRN failed" heading. A
  // status needs no run id and is not checked.
  if (needs_argument && rest.empty()) return show({.ok = false, .msg = std::string(usage_text)});
  if (sub == "compile") return show(zrn::compile_zrn_file(rest));
  if (sub == "run") {
    const Event stop;
    const ScopeExit reader = stop_on_escape(stop);
    return show(zrn::run_zrn_file(rest, prompt_run(call, stop)));
  }
  if (sub == "resume") return resume(call);
  if (sub == "status") return show_reading(zrn::status(call.arg(1)));
  if (sub == "gantt") return show_reading(zrn::gantt(call.arg(1), tui::console().width()));
  if (sub == "cancel") return show_reading(zrn::cancel(call.arg(1)));
  view(join(call.args, " "));
}

/// Runs of every kind but ZRT, newest first.
Candidates run_ids() {
  // Keeps the order in which the run store lists its summaries, and pairs each id with a status
  // and source such as "<status> · <source>".
  Candidates rows;
  for (const Json& run : workflow::list_run_summaries()) {
    if (run["kind"].str() != "zrt")
      rows.push_back({run["runId"].str(), workflow::shown_status(run) + " · " + run["source"].str()});
  }
  return rows;
}

}  // namespace

void register_zrn_command() {
  register_command(
      "/zrn",
      {cmd_zrn,
       {{"", path_candidates({".zrn"})},
        {"run|compile", path_candidates({".zrn"})},
        {"resume|status|gantt|cancel", cached_candidates(run_ids)},
        {"resume *", static_candidates({{"PASS", "The paused node passed"}, {"FAIL", "The paused node failed"}})}}});
}

}  // namespace qorvane::commands
