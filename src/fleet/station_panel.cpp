/*
 * Shows agents and terminals as rows of a full-screen browser and turns keys and typed commands
 * into calls on the station service. Rows are built from service snapshots, and each carries its
 * whole view as payload; later steps recover the type with `std::any_cast` to decide which details
 * and commands apply. Key actions and the command line share the service and owner, and a
 * `StationResult` comes back as a coloured message plus a refresh. Closing a terminal takes two
 * commands, so `StationCommands` keeps state between calls, while the chosen view lives in a small
 * shared `PanelState`.
 */
#include "fleet/station_panel.hpp"

#include "base/hash.hpp"
#include "base/regex.hpp"
#include "base/shell_words.hpp"
#include "base/utf8.hpp"
#include "runtime/agents.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/terminals.hpp"
#include "runtime/ui_hub.hpp"
#include "ui/browser/resource_browser.hpp"

namespace qorvane::fleet {
namespace {

using ui::UIActionResult;
using ui::UIDetail;
using ui::UIItem;

// Caps only the indentation, not the tree: depth 3 gets 6 spaces, while depths 8 and 12 both get
// 16, so long chains leave room for the name.
constexpr int deepest_indent = 8;

// Held through a `shared_ptr`, because the row loader reads the flag that the view switch flips.
struct PanelState {
  bool terminals_view = false;
};

UIActionResult warning(std::string text) { return {.message = std::move(text), .message_style = "class:warning"}; }
// Asks for a refresh on failure too, so the rows are reloaded whatever the service answered.
UIActionResult shown(const StationResult& result) {
  return {.message = result.message, .message_style = result.ok ? "class:success" : "class:error", .refresh = true};
}

std::string status_style(const std::string& status) {
  return status == "error" || status == "aborted" ? "class:error" : "class:success";
}

/// Each agent after its parent, depth first; those the walk misses (a cycle) at depth 0.
std::vector<std::pair<AgentView, int>> as_tree(const std::vector<AgentView>& agents) {
  // `ids` tells whether a parent is among these agents; `placed` ensures one row per agent and
  // ends the recursion when parents form a loop.
  std::set<std::string> ids, placed;
  for (const AgentView& agent : agents) ids.insert(agent.id);
  std::vector<std::pair<AgentView, int>> rows;
  std::function<void(const AgentView&, int)> visit = [&](const AgentView& agent, int depth) {
    if (!placed.insert(agent.id).second) return;
    rows.emplace_back(agent, depth);
    for (const AgentView& child : agents) {
      if (child.parent_id == agent.id) visit(child, depth + 1);
    }
  };
  for (const AgentView& agent : agents) {
    // A root is an agent whose parent is absent from the list, so a child whose parent has gone
    // still shows at depth 0.
    if (!ids.contains(agent.parent_id)) visit(agent, 0);
  }
  // Picks up what no root reaches. If D and E name each other as parent, neither is a root; D,
  // listed first, is placed here at depth 0 and E follows as its child at depth 1. Agents already
  // placed return at once.
  for (const AgentView& agent : agents) visit(agent, 0);
  return rows;
}

// The indentation is part of the title, so code that needs the real name must take it from the
// payload, as the station action does.
UIItem agent_item(const AgentView& agent, int depth) {
  return {.key = "agent:" + agent.id,
          .title = std::string(static_cast<size_t>(2 * std::min(depth, deepest_indent)), ' ') + agent.name,
          .subtitle = fmt::format("{} · {} · {}", agent.role, or_default(agent.deployment, "not stationed"),
                                  first_chars(agent.task, 100)),
          .status = agent.status,
          .status_style = status_style(agent.status),
          .badge = "AGENT",
          .payload = agent,
          .search_text = fmt::format("{} {} {} {}", agent.id, agent.parent_id, agent.home, agent.task)};
}

std::vector<UIItem> load_rows(StationService& service, const PanelState& state) {
  // One snapshot supplies both lists, so agents and terminals in a view come from the same call.
  const auto [agents, terminals] = service.snapshot();
  std::vector<UIItem> items;
  if (!state.terminals_view) {
    for (const auto& [agent, depth] : as_tree(agents)) items.push_back(agent_item(agent, depth));
    return items;
  }
  for (const TerminalView& terminal : terminals) {
    items.push_back({.key = "terminal:" + terminal.name,
                     .title = terminal.name,
                     .subtitle = fmt::format("Parent: {} · Owner: {}", or_default(terminal.parent, "root"),
                                             or_default(terminal.owner, "none")),
                     .status = terminal.alive ? "alive" : "ended",
                     .badge = "TERM",
                     .payload = terminal});
  }
  for (const AgentView& agent : agents) {
    // The terminal view adds rows just for agents without a deployment. Their payload is still an
    // `AgentView`, so agent commands work on them here as well.
    if (!agent.deployment.empty()) continue;
    items.push_back({.key = "agent:" + agent.id,
                     .title = agent.name,
                     .subtitle = "Not stationed · task terminal: " + or_default(agent.task_terminal, "none"),
                     .status = agent.status,
                     .badge = "AGENT",
                     .payload = agent});
  }
  return items;
}

UIDetail terminal_detail(const TerminalView& terminal) {
  UIDetail detail{.title = terminal.name, .subtitle = "Persistent terminal · observed output only"};
  // The explicit `std::string` wrappers give all elements one type, which a braced list in a
  // range-for needs to compile.
  for (std::string line :
       {"Parent: " + or_default(terminal.parent, "root"), "Owner: " + or_default(terminal.owner, "none"),
        std::string(terminal.alive ? "State: alive" : "State: ended"),
        std::string("Commands: close (shows affected resources), close confirm"), std::string()}) {
    detail.lines.push_back({std::move(line)});
  }
  if (is_blank(terminal.output)) detail.lines.push_back({"(no output)"});
  for (const std::string& line : split_lines(terminal.output)) detail.lines.push_back({line});
  return detail;
}

UIDetail agent_detail(const AgentView& agent) {
  UIDetail detail{.title = agent.name, .subtitle = "Delegation and terminal ownership are separate"};
  const auto add = [&](std::string text, std::string style = "class:detail") {
    detail.lines.push_back({std::move(text), std::move(style)});
  };
  add(fmt::format("Agent: {} · {} · {}", agent.id, agent.role, agent.status));
  add("Parent: " + or_default(agent.parent_id, "root"));
  add("Home: " + or_default(agent.home, "none"));
  add("Deployment: " + or_default(agent.deployment, "none"));
  add("Task terminal: " + or_default(agent.task_terminal, "none"));
  add("Run: " + or_default(agent.run_id, "none"));
  add("Stage: " + agent.stage);
  add("Queue position: " + or_default(agent.queue_position, "not queued"));
  add("Model: " + agent.model);
  add("Tools: " + agent.tools);
  // Each section falls back to its own placeholder when the text is empty, so a heading never
  // stands over nothing.
  for (const auto& [heading, text, empty] : {std::tuple{"Task", agent.task, "(no active task)"},
                                             {"Routing", agent.reason, "Explicit assignment / existing runtime"},
                                             {"Latest result", agent.result, "(no result yet)"}}) {
    add("");
    add(heading, ui::heading_style);
    for (const std::string& line : split_lines(or_default(text, empty))) add(line);
  }
  add("");
  add("Commands (press a)", ui::heading_style);
  for (const auto& [command, meaning] : {std::pair{"task <work>", "Assign selected employee"},
                                         {"auto <work>", "Create an isolated child automatically"},
                                         {"suggest <work>", "Preview automatic routing"},
                                         {"bind <terminal>", "Station selected employee"},
                                         {"cancel", "Cancel selected task"},
                                         {"unstation", "Release selected deployment"}}) {
    // Pads the command to 21 columns: "bind <terminal>" has 15 characters and gets 6 spaces, which
    // lines up the meanings.
    add(fmt::format("{:<21}{}", command, meaning));
  }
  add("");
  add("Recent activity", ui::heading_style);
  for (const runtime::UIEventPtr& event : runtime::ui_hub().agent_events(agent.id, 12).events)
    add(fmt::format("{}: {}", event->event_type, event->summary));
  return detail;
}

// Null when nothing is selected or the row holds a terminal. The pointer leads into the item's
// payload, so it is valid only as long as that item.
const AgentView* agent_of(const std::optional<UIItem>& item) {
  return item ? std::any_cast<AgentView>(&item->payload) : nullptr;
}

// Draws a new request id on each call, so entering the same task twice makes two requests instead
// of a retry that would get the first answer.
agents::RouteRequest request_for(const std::string& owner, const std::string& task, const std::string& target) {
  return {.owner_id = owner, .task = task, .request_id = random_hex(32), .target_id = target};
}

}  // namespace

UIActionResult StationCommands::close(const TerminalView& terminal, const std::string& tail) {
  if (terminal.name == runtime::root_terminal) return warning("The primary terminal belongs to the CLI; use /exit.");
  const TerminalImpact impact = service_.terminal_impact(terminal.name);
  // The creation time is part of the match, so a confirmation given for one terminal does not
  // carry over to a later one of the same name.
  auto armed = std::tuple(terminal.name, terminal.created_at, impact);
  {
    const std::lock_guard lock(mutex_);
    // A plain "close", a confirm with nothing armed and a confirm after the impact changed all end
    // here. If a child terminal appears between "close" and "close confirm", the confirm shows the
    // new list and arms that; a second confirm then goes through if nothing else changed.
    if (tail != "confirm" || armed_ != armed) {
      armed_ = std::move(armed);
      Strings names, ids;
      for (const auto& each : impact.terminals) names.push_back(std::get<0>(each));
      for (const auto& each : impact.agents) ids.push_back(std::get<0>(each));
      return warning(fmt::format("Closes terminals {}; affected agents: {}. Enter close confirm to proceed.",
                                 join(names, ", "), or_default(join(ids, ", "), "none")));
    }
    // A confirmation is used up before the close is tried, so after a failure the user must start
    // again with "close".
    armed_.reset();
  }
  // Runs after `mutex_` is released. The confirmed creation time and impact go along as the
  // expected values.
  return shown(service_.close_terminal(terminal.name, owner_, terminal.created_at, impact));
}

UIActionResult StationCommands::run(const ui::AssistantRequest& request) {
  if (request.cancel.is_set()) return {.message = "Cancelled."};
  const std::string text = trim(request.prompt);
  // Without a blank, `npos` makes the whole text the verb and leaves the tail empty. "Task Fix
  // Login" gives verb "task" and tail "Fix Login": only the verb is lowercased.
  const size_t blank = text.find(' ');
  const std::string verb = to_lower(text.substr(0, blank));
  const std::string tail = blank == std::string::npos ? "" : trim(text.substr(blank + 1));
  const auto* terminal = request.item ? std::any_cast<TerminalView>(&request.item->payload) : nullptr;
  const AgentView* agent = agent_of(request.item);
  // With an agent selected, "close" falls through to the usage hint at the end; with no row
  // selected it gets "Select an agent first."
  if (verb == "close" && terminal) return close(*terminal, tail);
  if (is_one_of(verb, {"auto", "task", "suggest"})) {
    if (tail.empty()) return warning("Enter a task after the command.");
    if (verb == "task" && !agent) return warning("Select an employee first.");
    // Only "task" names a target; "auto" and "suggest" leave it empty even when an agent is
    // selected.
    const agents::RouteRequest route = request_for(owner_, tail, verb == "task" ? agent->id : "");
    if (verb == "suggest") {
      const agents::RouteDecision decision = service_.preview(route);
      return {.message = fmt::format("{}: {}", agents::action_name(decision.action), decision.reason)};
    }
    return shown(service_.assign(route, context_));
  }
  if (!agent) return warning("Select an agent first.");
  if (verb == "bind") {
    const Strings words = shell_split(tail);
    if (words.size() != 1) return warning("Usage: bind <terminal>");
    return shown(service_.deploy(agent->id, words[0], owner_, factory_));
  }
  // Extra words after "cancel" or "unstation" lead to the usage hint instead of being ignored. The
  // run id comes from the selected row, so the request names the run shown there.
  if (verb == "cancel" && tail.empty()) return shown(service_.cancel(agent->id, agent->run_id, owner_));
  if (verb == "unstation" && tail.empty()) return shown(service_.undeploy(agent->id, owner_));
  return warning("Use task, auto, suggest, bind, cancel or unstation.");
}

std::string terminal_name_for(const std::string& name, const std::string& id) {
  static const Regex others(R"([^A-Za-z0-9._-]+)");
  // "Ann Lee!" becomes "Ann-Lee-" and, once the ends are stripped, "Ann-Lee". A name of symbols
  // alone, such as "!!!", shrinks to nothing, and the id takes its place.
  std::string made = others.replace(or_default(name, id), "-");
  while (made.starts_with('-')) made.erase(0, 1);
  while (made.ends_with('-')) made.pop_back();
  return first_chars(or_default(made, id), 64);
}

ui::UIOutcome show_station(StationService& service, const std::string& owner_id, const AdmitContext& context,
                           const TerminalFactory& create_terminal, const std::string& initial_key) {
  auto state = std::make_shared<PanelState>();
  // The prefix matches the keys that `load_rows` gives terminals, so the first load already
  // contains the row to be selected.
  state->terminals_view = initial_key.starts_with("terminal:");
  // Captures the service by reference but copies the owner and factory; the service must outlive
  // the browser.
  const auto station_own = [&service, owner_id, create_terminal](const UIItem* item) -> UIActionResult {
    const AgentView* agent = item ? std::any_cast<AgentView>(&item->payload) : nullptr;
    if (!agent) return warning("Select an agent to deploy.");
    return shown(service.deploy(agent->id, terminal_name_for(agent->name, agent->id), owner_id, create_terminal));
  };
  const auto release = [&service, owner_id](const UIItem* item) -> UIActionResult {
    const AgentView* agent = item ? std::any_cast<AgentView>(&item->payload) : nullptr;
    if (!agent) return warning("Select an agent to unstation.");
    return shown(service.undeploy(agent->id, owner_id));
  };
  // The command handler holds `StationCommands` through a `shared_ptr`: its mutex makes it
  // uncopyable, and one object must serve all commands for an armed close to be remembered until
  // its confirmation.
  ui::ResourceBrowser browser(
      {.title = "Station",
       .load_items = [&service, state] { return load_rows(service, *state); },
       .load_detail =
           [](const UIItem& item) {
             // The pointer cast tests for a terminal without throwing. The reference cast after it
             // would throw on another type, so a new kind of row needs its own branch here.
             if (const auto* terminal = std::any_cast<TerminalView>(&item.payload)) return terminal_detail(*terminal);
             return agent_detail(std::any_cast<const AgentView&>(item.payload));
           },
       .actions = {{"v", "switch-view", "Agents / terminals",
                    [state](const UIItem*) {
                      // Flips only the flag; the refresh requested with the result brings in the
                      // other view's rows.
                      state->terminals_view = !state->terminals_view;
                      return UIActionResult{.message = state->terminals_view ? "View: terminals" : "View: agents",
                                            .refresh = true};
                    },
                    true},
                   {"e", "open", "Open terminal / dialogue", {}},
                   {"s", "station", "Station to own terminal", station_own, true},
                   {"u", "unstation", "Release deployment", release, true}},
       .refresh_interval = 0.5s,
       .empty_message = "No resources. Use /hire or /term to create one.",
       .initial_key = initial_key,
       .presentation = ui::Presentation::operations,
       .pane_labels = std::pair{std::string("RELATIONSHIPS"), std::string("TASK & ACTIVITY")},
       .assistant_handler = [commands = std::make_shared<StationCommands>(service, owner_id, context, create_terminal)](
                                const ui::AssistantRequest& request) { return commands->run(request); },
       .assistant_placeholder = "task / auto / suggest / bind / cancel / unstation  ·  s deploy / u unstation",
       .assistant_label = "Command"});
  return browser.run();
}

}  // namespace qorvane::fleet
