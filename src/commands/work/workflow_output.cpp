/*
 * Prints the outcome and progress of workflow runs and ties a run to the agent and keyboard around
 * it. Result headings and event lines go to the console as markup, with the caller's text passed
 * as format arguments. The two functions that return a callable capture their context when called,
 * so they are called before the run starts.
 */
#include "commands/work/workflow_output.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/injected_input.hpp"
#include "runtime/ui_hub.hpp"
#include "terminal/arbiter.hpp"
#include "tui/console.hpp"
#include "ui/input_reader.hpp"
#include "ui/viewer_kit.hpp"

namespace qorvane::commands {

using tui::console;

namespace {

bool drawn(std::string_view line) {
  return std::ranges::any_of(to_utf32(line), [](char32_t c) { return c >= U'\u2500' && c <= U'\u257F'; });
}

}  // namespace

std::string fit_drawing(const std::string& text, int columns) {
  Strings lines = split_lines(text);
  for (std::string& line : lines) {
    // With 80 columns, a 100-cell row containing "─" is cropped to 79, while a 100-cell row of
    // prose stays whole. The lower bound keeps the crop at one cell for widths of 0 and 1.
    if (cell_width(line) > columns && drawn(line)) line = ui::crop_cells(line, std::max(1, columns - 1));
  }
  return join(lines, "\n");
}

void print_workflow_result(std::string_view kind, bool ok, bool paused, const std::string& body) {
  if (ok) {
    console().print_format("[success]✓[/] [bold white]{} complete[/]", kind);
  } else if (paused) {
    console().print_format("[warning]Ⅱ[/] [bold white]{} paused[/]", kind);
  } else {
    console().print_format("[error]✗[/] [bold white]{} failed[/]", kind);
  }
  std::string text = trim(body);
  if (ok && terminal::is_interactive()) text = fit_drawing(text, console().width());  // errors keep every word
  if (!text.empty()) console().print_format("[white]{}[/]", text);
}

void print_event_line(std::string_view symbol, std::string_view style, const std::string& message) {
  // Only the style is formatted here: "success" gives "[success]{}[/] [white]{}[/]", and the
  // doubled braces leave two slots for the symbol and message.
  console().print_format(fmt::format("[{}]{{}}[/] [white]{{}}[/]", style), symbol, message);
}

std::function<void(const Json::Array&)> hub_then(std::function<void(const Json&)> print) {
  // Read once, so events keep this agent and terminal even if another agent is current when they
  // arrive.
  const runtime::AgentPtr agent = runtime::get_current_agent();
  const std::string agent_id = agent ? agent->id : "";
  const std::string terminal = agent ? runtime::agent_scope_terminal(agent) : "term0";
  return [agent_id, terminal, print = std::move(print)](const Json::Array& events) {
    best_effort("show workflow events in the Agents view",
                [&] { runtime::ui_hub().ingest(agent_id, events, terminal); });
    for (const Json& event : events) print(event);
  };
}

ScopeExit stop_on_escape(const Event& stop) {
  const auto typed = std::make_shared<BlockingQueue<std::string>>();
  const auto reader = std::make_shared<ScopeExit>(ui::start_input_reader(
      {.queue = typed,
       .interrupt = stop,
       .interrupt_hint = "Esc received - stopping the workflow. Its agents stop at their next step."}));
  return ScopeExit([reader, typed] {
    // Ends the reader before the queue is drained, so that no later line is left behind in it.
    reader->run();
    // No turn takes what was typed meanwhile: each line runs, as typed, once the workflow has ended.
    for (std::string& line : typed->drain()) runtime::enqueue_user_input(std::move(line));
  });
}

}  // namespace qorvane::commands
