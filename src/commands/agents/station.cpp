// /station: deploy employees on terminals, and give them work or let the router choose.

#include "fleet/station.hpp"

#include "base/hash.hpp"
#include "commands/dispatcher.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/seams.hpp"
#include "fleet/station_panel.hpp"
#include "fleet/terminal_factory.hpp"
#include "fleet/terminal_manager.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/terminals.hpp"
#include "terminal/arbiter.hpp"
#include "tui/console.hpp"
#include "tui/markup.hpp"

namespace qorvane::commands {
namespace {

using tui::console;

constexpr const char* station_usage =
    "Usage: /station <agent-id> [terminal] [--task <work>] or /station auto|suggest --task <work>";

fleet::AdmitContext admit_context(const Invocation& call) {
  return {.deps = call.repl.deps, .session = call.repl.sign_in, .events_cb = seams().remote_events()};
}

agents::RouteRequest request_for(const runtime::AgentPtr& manager, const std::string& task, const std::string& target) {
  return {.owner_id = manager->id,
          .task = task,
          .request_id = random_hex(32),
          .session_id = runtime::guarded(manager->state)->text("_session_id"),
          .target_id = target};
}

void print_summary() {
  const auto [agents, terminals] = fleet::station_service().snapshot();
  console().print_text(fmt::format("Station: {} agents, {} terminals", agents.size(), terminals.size()));
  for (const fleet::AgentView& agent : agents)
    console().print_text(
        fmt::format("{}: {} · {}", agent.id, agent.status, or_default(agent.deployment, "not stationed")));
}

/// The panel, until the user leaves it: an opened terminal is entered, an opened agent shown.
void run_panel(const runtime::AgentPtr& manager, Invocation& call) {
  std::string selected;
  for (;;) {
    const ui::UIOutcome outcome = fleet::show_station(fleet::station_service(), manager->id, admit_context(call),
                                                      fleet::start_station_terminal, selected);
    if (outcome.action != "open" || !outcome.item) return;
    selected = outcome.item->key;
    if (const auto* terminal = std::any_cast<fleet::TerminalView>(&outcome.item->payload)) {
      const runtime::TerminalPtr registered = runtime::get_terminal(terminal->name);
      const runtime::SessionPtr session = registered ? runtime::guarded(registered->session) : nullptr;
      if (runtime::is_live(session))
        fleet::enter_session(session, terminal->name, runtime::guarded(registered->command));
    } else if (const auto* agent = std::any_cast<fleet::AgentView>(&outcome.item->payload)) {
      handle_meta_command("/agents " + agent->id, call.repl);
    }
  }
}

void print_result(const fleet::StationResult& result) { console().print_text(result.message, result.ok ? "" : "red"); }

void cmd_station(Invocation& call) {
  const runtime::AgentPtr manager = runtime::get_current_agent();
  if (!manager) return console().print("[red]No active manager.[/]");
  if (call.args.empty()) return terminal::is_interactive() ? run_panel(manager, call) : print_summary();

  Strings positional;
  std::optional<std::string> task;
  for (size_t i = 0; i < call.args.size(); ++i) {
    if (call.args[i] == "--" || call.args[i] == "--task") {
      task = trim(join(Strings(call.args.begin() + static_cast<long>(i) + 1, call.args.end()), " "));
      break;
    }
    positional.push_back(call.args[i]);
  }
  const bool routed = !positional.empty() && (positional[0] == "auto" || positional[0] == "suggest");
  if (positional.empty() || positional.size() > 2 || (task && task->empty()) ||
      (routed && (!task || positional.size() > 1))) {
    return console().print_format("[yellow]{}[/]", station_usage);
  }
  fleet::StationService& service = fleet::station_service();
  if (!routed) {
    const runtime::AgentPtr agent = runtime::get_agent(positional[0]);
    if (!agent) return console().print_format("[red]Agent '{}' not found.[/]", positional[0]);
    if (positional.size() > 1 || !task) {
      const std::string terminal = positional.size() > 1 ? positional[1] : runtime::agent_deployment_terminal(agent);
      if (terminal.empty())
        return console().print("[yellow]Specify a terminal, or use --task for a private task terminal.[/]");
      const fleet::StationResult deployed =
          service.deploy(agent->id, terminal, manager->id, fleet::start_station_terminal);
      print_result(deployed);
      if (!deployed.ok) return;
    }
  }
  if (!task) return;
  const agents::RouteRequest request = request_for(manager, *task, routed ? "" : positional[0]);
  if (positional[0] == "suggest") {
    const agents::RouteDecision decision = service.preview(request);
    static constexpr std::array names{"assign", "spawn", "parent", "reject"};
    return console().print_text(fmt::format("{}: {}", names.at(static_cast<size_t>(decision.action)), decision.reason));
  }
  print_result(service.assign(request, admit_context(call)));
}

}  // namespace

void register_station_command() {
  register_command("/station",
                   {cmd_station, {{"", agent_candidates(true)}, {"*", terminal_candidates({.with_term0 = true})}}});
}

}  // namespace qorvane::commands
