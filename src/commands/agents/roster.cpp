// /agents, /agent and /name: who the agents are, and which one the REPL talks to.

#include "agents/tree.hpp"
#include "base/clock.hpp"
#include "commands/agents/employee_card.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "foundation/settings.hpp"
#include "gateway/device.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/terminals.hpp"
#include "sessions/catalog.hpp"
#include "sessions/switching.hpp"
#include "terminal/arbiter.hpp"
#include "tui/console.hpp"
#include "tui/markup.hpp"
#include "ui/seams.hpp"
#include "ui/status_cache.hpp"

namespace qorvane::commands {
namespace {

using runtime::AgentPtr;
using runtime::AgentRole;
using runtime::AgentStatus;
using tui::console;

std::string label_of(const runtime::AgentInfo& agent) {
  return agent.name != agent.id ? fmt::format("{} ({})", agent.name, agent.id) : agent.id;
}

/// By exact id, else by the one name that matches in any case; null when none or several match.
AgentPtr find_unique(const std::string& reference) {
  // The resolver reports an ambiguous name by throwing. Here that becomes null, so callers give
  // one message for "unknown" and "ambiguous"; cmd_agent calls the resolver itself to show the
  // difference.
  try {
    return runtime::resolve_agent_id_or_name(reference);
  } catch (const ValueError&) {
    return nullptr;
  }
}

// Fractions are cut off, not rounded: 119 seconds is "1 min ago" and 7199 is "1 hour(s) ago". A
// negative age, from a timestamp ahead of the clock, falls under "just now".
std::string coarse_age(double seconds) {
  if (seconds < 60) return "just now";
  if (seconds < 3600) return fmt::format("{} min ago", static_cast<int>(seconds / 60));
  if (seconds < 86400) return fmt::format("{} hour(s) ago", static_cast<int>(seconds / 3600));
  return fmt::format("{} day(s) ago", static_cast<int>(seconds / 86400));
}

// Describes the conversation in memory, or the latest saved one when memory holds nothing. With
// neither, the result is empty and the listing line simply ends earlier.
std::string conversation_note(const AgentPtr& agent) {
  const size_t turns = agent->chat_history->read([](const Json::Array& messages) {
    return std::ranges::count_if(messages, [](const Json& message) {
      // Shell, slash and interactive input is stored under the user role too, but does not count
      // as a turn of conversation.
      return message["role"] == "user" && !is_one_of(message["input_kind"].str(), {"shell", "slash", "interactive"});
    });
  });
  // The test is on the whole history, not on the turn count, so a history of shell input alone
  // reports 0 turns and does not fall through to the saved session.
  if (!agent->chat_history->empty()) return fmt::format("[dim] ◦ {} turn(s) in current conversation[/]", turns);
  try {
    // The lookup uses the current directory as well as the agent id, so the note depends on where
    // the program is working.
    const auto saved = sessions::latest_resume_summary({current_dir().string(), agent->id});
    if (!saved) return "";
    return fmt::format("[dim] ◦ saved: {} turn(s) {}[/]", saved->turn_count,
                       coarse_age(unix_time() - saved->timestamp));
  } catch (const std::exception&) {
    // The note is an extra; a saved session that cannot be read must not stop the listing.
    return "";
  }
}

// The lock is held for the whole line, so role, status and terminals all belong to one moment.
std::string listing_line(const AgentPtr& agent, const std::string& current_id) {
  const auto lock = runtime::lock_registry();
  std::string line = "  [bold]" + tui::escape(agent->id) + "[/]";
  if (agent->name != agent->id) line += " " + tui::escape(agent->name);
  if (agent->role == AgentRole::deployed) {
    line += tui::markup(" → [cyan]{}[/][dim] (parent={})[/]", or_default(agent->deployment_terminal, "?"),
                        or_default(agent->parent_terminal, "?"));
  }
  if (agent->role == AgentRole::subagent)
    line += tui::markup("[dim] (depth={}, parent={})[/]", agent->depth, or_default(agent->parent_id, "?"));
  // Idle is the unmarked case: a line without a status means the agent is idle.
  if (agent->status != AgentStatus::idle) line += tui::markup("[dim] ({})[/]", to_string(agent->status));
  // Only an agent with a remote terminal can be marked offline, and only while that terminal's
  // session is not live.
  if (!agent->remote_terminal.empty() && !runtime::is_live(runtime::terminal_session(agent->remote_terminal)))
    line += "[dim yellow] (offline)[/]";
  if (const size_t waiting = agent->inbox.size()) line += fmt::format("[dim yellow] inbox={}[/]", waiting);
  if (agent->role != AgentRole::subagent) line += conversation_note(agent);
  if (agent->id == current_id) line += " [bold green]← foreground[/]";
  return line;
}

void print_listing() {
  const std::vector<AgentPtr> agents = runtime::get_all_agents();
  if (agents.empty()) return console().print("[dim]No agents.[/]");
  const std::string current = runtime::get_current_agent_id();
  std::array<std::vector<AgentPtr>, 4> buckets;
  for (const AgentPtr& agent : agents) {
    const AgentRole role = runtime::guarded(agent->role);
    // The role's numeric value is the bucket index. The enumerators must therefore run from 0 to 3
    // in the order of the headings below, and a fifth role needs a larger array and a heading of
    // its own.
    buckets[static_cast<size_t>(role)].push_back(agent);
  }
  // An agent in the error state can take work again and counts as available. With two idle, one
  // failed and one working, the heading says 3 available above four lines.
  const auto available = std::ranges::count_if(buckets[1], [](const AgentPtr& agent) {
    const AgentStatus status = runtime::guarded(agent->status);
    return status == AgentStatus::idle || status == AgentStatus::error;
  });
  const std::array<std::string, 4> headings{"── Primary ──", fmt::format("── Pool ({} available) ──", available),
                                            fmt::format("── Deployed ({}) ──", buckets[2].size()),
                                            fmt::format("── Subagents ({}) ──", buckets[3].size())};
  for (size_t i = 0; i < headings.size(); ++i) {
    if (buckets[i].empty()) continue;
    console().print("[bold]" + tui::escape(headings[i]) + "[/]");
    for (const AgentPtr& agent : buckets[i]) console().print(listing_line(agent, current));
  }
}

void agents_plain(const Strings& args) {
  if (args.empty()) return print_listing();
  const AgentPtr agent = find_unique(args[0]);
  if (!agent) {
    return console().print_format("[red]Agent '{}' not found or ambiguous. Use /agents --plain to list IDs.[/]",
                                  args[0]);
  }
  print_employee_card(agent, "Employee: " + runtime::guarded(agent->name), "cyan");
}

// Picks between the tree, the plain listing and the full-screen view. The view is limited to the
// current agent's terminal, while the plain forms reach every agent.
void cmd_agents(Invocation& call) {
  Strings args = call.args;
  // A terminal that is not interactive gets the plain form without asking for it.
  const bool plain = has_item(args, "--plain") || !terminal::is_interactive();
  // Removed before the count, so "/agents ada --plain" still has just one argument, and the flag
  // may stand on either side of it.
  std::erase(args, "--plain");
  if (args.size() > 1) return console().print("[yellow]Usage: /agents [tree|agent-id|--plain][/]");
  if (!args.empty() && to_lower(args[0]) == "tree") return console().print_text(agents::build_agents_tree());
  if (plain) return agents_plain(args);

  const std::string terminal =
      or_default(runtime::agent_scope_terminal(runtime::get_current_agent()), runtime::root_terminal);
  std::string focused;
  if (!args.empty()) {
    const AgentPtr agent = find_unique(args[0]);
    // An agent that belongs to another terminal is refused with the same words as an unknown one.
    // Both sides fall back to the root terminal, so agents without a scope compare as equal.
    if (!agent || or_default(runtime::agent_scope_terminal(agent), runtime::root_terminal) != terminal) {
      return console().print_format("[red]Agent '{}' is not available in {}.[/]", args[0], terminal);
    }
    // The terminal's dialog agent is set before the view opens on it.
    runtime::set_dialog_agent_for_terminal(terminal, agent->id);
    focused = agent->id;
  }
  // A view that cannot run shows the plain listing in its place.
  ui::seams().agents_view->open_on(focused, [] {});
}

void list_switchable() {
  const std::vector<AgentPtr> agents = runtime::get_all_agents();
  if (agents.empty()) return console().print("[dim]No agents registered.[/]");
  const AgentPtr current = runtime::get_current_agent();
  if (current) {
    console().print("[accent]Current agent:[/] [bold]" + tui::escape(label_of(*current)) + "[/]");
  } else {
    console().print("[dim]No current agent.[/]");
  }
  console().print("[accent]Switchable agents:[/]");
  bool any = false;
  for (const AgentPtr& agent : agents) {
    if (agent == current) continue;
    any = true;
    // Taken anew for each row and released before the next, so the rows may reflect slightly
    // different moments.
    const auto lock = runtime::lock_registry();
    const std::string terminal = or_default(agent->stationed_terminal, agent->deployment_terminal);
    // The dim tag stays open here and is closed when the line is printed, so the optional terminal
    // name is dimmed with the rest.
    std::string line =
        tui::markup("  [cyan]/agent {}[/]  {}[dim] role={}", agent->id, label_of(*agent), to_string(agent->role));
    if (!terminal.empty()) line += tui::markup(", term={}", ui::terminal_display_name(terminal));
    console().print(line + "[/]");
  }
  if (!any) console().print("[dim]  (no other agents)[/]");
  console().print("[dim]Use /agent <id-or-name> to switch. Use /agents for the full-screen view.[/]");
}

/// Moves the REPL's live session to the target; false, and said, when that failed.
bool hand_over_session(const AgentPtr& current, const AgentPtr& target, ReplContext& repl) {
  try {
    // The REPL's session is replaced only when the handoff returns; if it throws, the assignment
    // never happens.
    repl.live_session = sessions::handoff_agent_session(current, target, current_dir().string(), repl.live_session);
    return true;
  } catch (const std::exception& error) {
    console().print_format("[red]Could not switch sessions: {}[/]", error.what());
    return false;
  }
}

/// Under the target's assignment lock, so that no assignment starts between the check and the switch.
bool switch_to(const AgentPtr& current, const AgentPtr& target, ReplContext& repl) {
  const std::lock_guard assignment(target->assignment_lock);
  {
    // This lock covers only the check and is released before the handoff and the switch. The
    // assignment lock above stays held until the function returns.
    const auto lock = runtime::lock_registry();
    // A second turn on the state of one that works would corrupt it, whatever the agent's role.
    if (target->active_assignment || runtime::is_working(target->status)) {
      console().print_format(
          "[yellow]{} is working. Use /agents to view progress or send an update; switch after it finishes.[/]",
          target->id);
      return false;
    }
  }
  // A subagent is switched to without a session handoff. For the others the handoff comes first,
  // so a failure there leaves the current agent in focus.
  if (runtime::guarded(target->role) != AgentRole::subagent && !hand_over_session(current, target, repl)) return false;
  if (!runtime::switch_to_agent(target->id)) {
    console().print_format("[red]Could not switch to agent '{}'.[/]", target->id);
    return false;
  }
  return true;
}

// Resolves the target, lets switch_to do the checked change, then points the REPL at the new
// agent. Each early return comes before the REPL's state and history are touched.
void cmd_agent(Invocation& call) {
  if (call.args.empty()) return list_switchable();
  const std::string& wanted = call.args[0];
  AgentPtr target;
  try {
    // The resolver throws when several agents match and returns null when none does, hence the two
    // separate messages.
    target = runtime::resolve_agent_id_or_name(wanted);
  } catch (const ValueError& ambiguous) {
    return console().print_text(ambiguous.what(), "red");
  }
  if (!target) {
    console().print_format("[red]No agent matches '{}'.[/]", wanted);
    Strings ids;
    for (const AgentPtr& agent : runtime::get_all_agents()) ids.push_back(agent->id);
    if (!ids.empty()) console().print_format("[dim]Available: {}[/]", join(ids, ", "));
    return;
  }
  const AgentPtr current = runtime::get_current_agent();
  if (target == current) return console().print_format("[dim]Already focused on {}.[/]", label_of(*target));
  // switch_to has already told the user why it refused.
  if (!switch_to(current, target, call.repl)) return;

  std::string terminal, role;
  {
    // The REPL keeps its own handles to state, history and session. All three must be replaced
    // together, or the next turn would still work on the previous agent's data. Terminal and role
    // are copied out so that the messages below need no lock.
    const auto lock = runtime::lock_registry();
    call.repl.state = target->state;
    call.repl.chat_history = target->chat_history;
    call.repl.interactive_session = target->runtime_session;
    // Where the agent is stationed wins over where it was deployed, the same order list_switchable
    // uses.
    terminal = or_default(target->stationed_terminal, target->deployment_terminal);
    role = to_string(target->role);
  }
  console().print_format("[green]Switched to agent {}.[/]", label_of(*target));
  if (!terminal.empty()) {
    return console().print_format("[dim]Terminal ownership unchanged. This agent is stationed at '{}' (role={}).[/]",
                                  ui::terminal_display_name(terminal), role);
  }
  console().print_format(
      "[dim]Terminal ownership unchanged. This agent is undeployed (role={}); direct commands still run in {}.[/]",
      role, ui::terminal_display_name(runtime::root_terminal));
}

// Without an argument this only reports the name, using the host name when none is stored, and
// writes nothing.
void cmd_name(Invocation& call) {
  const std::string tail = trim(call.raw_args);
  if (tail.empty()) {
    const std::string stored = foundation::load_config()["agentName"].str();
    console().print_format("Current agent name: [bold]{}[/]", or_default(stored, gateway::host_name()));
    console().print("Usage: /name <new-name>");
    return console().print("       /term rename <old> <new>  (rename a terminal)");
  }
  const std::string name = decode_text_arg(tail);
  // The settings are loaded whole, changed in one key and saved whole, so the other settings are
  // kept.
  Json settings = foundation::load_config();
  settings.set("agentName", name);
  foundation::save_config(settings);
  console().print_format("[green]Agent name set to: {}[/]", name);
}

}  // namespace

// agents_plain has internal linkage; this gives other parts of the program a way to call it.
void print_agents_plain(const Strings& args) { agents_plain(args); }

void register_roster_commands() {
  register_command("/agents", {cmd_agents, {{"", agent_candidates()}}});
  register_command("/agent", {cmd_agent, {{"", agent_candidates()}}});
  register_command("/name", {cmd_name});
}

}  // namespace qorvane::commands
