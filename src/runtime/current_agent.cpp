/*
 * Tracks which agent acts and which terminal an agent is stationed on. The acting agent is the one
 * bound to the calling thread, else the shared current agent, else the primary one. Stationing and
 * unstationing change the agent and its terminal together under the registry lock, then release it
 * before the agent is saved.
 */
#include "runtime/current_agent.hpp"

#include <fmt/format.h>

#include "foundation/preferences.hpp"
#include "runtime/agents.hpp"
#include "runtime/seams.hpp"
#include "runtime/tables.hpp"

namespace qorvane::runtime {
namespace {

using detail::tables;

constexpr std::string_view preference_key = "agent";
thread_local std::string bound_agent_id;

/// Empty when the agent may take the terminal.
std::string refusal(const AgentPtr& agent, const TerminalPtr& terminal, std::string_view name) {
  if (!agent) return "the agent is not registered";
  if (agent->role == AgentRole::primary && name != root_terminal)
    return fmt::format("the primary agent can only be stationed on {}", root_terminal);
  if (!terminal) return fmt::format("there is no terminal '{}'", name);
  // An agent that already stands here passes, so stationing it again isn't refused on this ground.
  if (!terminal->stationed_agent_id.empty() && terminal->stationed_agent_id != agent->id)
    return fmt::format("agent '{}' is already stationed there", terminal->stationed_agent_id);
  const std::string deployed = agent_deployment_terminal(agent);
  // An active assignment ties the agent to the terminal it is deployed on; without a deployment it
  // may still take one.
  if (!deployed.empty() && deployed != terminal->name && agent->active_assignment)
    return "the agent has an active assignment and cannot move";
  if (!is_live(terminal->session)) return "the terminal's shell is not running";
  return {};
}

void deploy(const AgentPtr& agent, TerminalInfo& terminal) {
  // The old terminal is released first, but only if it still names this agent, so another occupant
  // isn't cleared. When old and new are the same terminal, the id cleared here is set again below.
  const TerminalPtr previous = get_terminal(agent_deployment_terminal(agent));
  if (previous && previous->stationed_agent_id == agent->id) previous->stationed_agent_id.clear();

  agent->stationed_terminal = agent->deployment_terminal = terminal.name;
  // Only the first stationing sets the home; later moves keep it.
  if (agent->home_terminal.empty()) {
    agent->home_terminal = terminal.name;
    agent->parent_terminal = terminal.parent_terminal;
  }
  if (agent->role == AgentRole::primary) agent->parent_terminal.clear();
  if (agent->role == AgentRole::pool) agent->role = AgentRole::deployed;

  terminal.stationed_agent_id = agent->id;
  // The terminal's dialog passes to this agent unless the agent it points to is itself scoped to
  // this terminal.
  if (agent_scope_terminal(get_agent(terminal.dialog_agent_id)) != terminal.name) terminal.dialog_agent_id = agent->id;
}

}  // namespace

AgentPtr get_current_agent() { return get_agent(guarded(tables().current_agent_id)); }

std::string get_current_agent_id() { return or_default(guarded(tables().current_agent_id), primary_agent_id); }

void set_current_agent_id(const std::string& id) { set_guarded(tables().current_agent_id, id); }

bool switch_to_agent(const std::string& id) {
  if (!get_agent(id)) return false;
  // The switch comes before the preference is written, and the result doesn't depend on that
  // write.
  set_current_agent_id(id);
  best_effort("remember the current agent", [&] { foundation::preferences::set_value(preference_key, id); });
  return true;
}

std::string restore_current_agent(const std::string& default_id) {
  std::string id;
  best_effort("read the remembered agent", [&] { id = foundation::preferences::get(preference_key).str(); });
  // A remembered agent that is no longer registered gives way to the default, which isn't looked
  // up here. With an empty default the current agent stays as it was.
  if (!get_agent(id)) id = default_id;
  if (!id.empty()) set_current_agent_id(id);
  return id;
}

std::string get_thread_agent_id() { return bound_agent_id; }

ScopeExit thread_agent(const std::string& id) {
  // The former id is kept in the closure, so nested scopes fall back to the outer binding. The
  // scope must end on the thread that opened it, because the id is thread-local.
  return ScopeExit([outer = std::exchange(bound_agent_id, id)] { bound_agent_id = outer; });
}

std::string acting_agent_id() { return bound_agent_id.empty() ? get_current_agent_id() : bound_agent_id; }

bool station_agent(const std::string& id, const std::string& terminal_name) {
  // Check and move share one hold of the lock; otherwise two agents could both find the same
  // terminal free.
  RegistryLock lock = lock_registry();
  const AgentPtr agent = get_agent(id);
  const TerminalPtr terminal = get_terminal(terminal_name);
  if (!refusal(agent, terminal, terminal_name).empty()) return false;
  deploy(agent, *terminal);
  lock.unlock();
  if (is_hired_employee(*agent)) save_agent_or_warn(agent, "save_agent_state(unstation)");
  return true;
}

std::string station_refusal(const std::string& id, const std::string& terminal_name) {
  // The answer holds only while the lock does, so station_agent checks again for itself.
  const RegistryLock lock = lock_registry();
  return refusal(get_agent(id), get_terminal(terminal_name), terminal_name);
}

void unstation_agent(const std::string& id) {
  RegistryLock lock = lock_registry();
  const AgentPtr agent = get_agent(id);
  if (agent_deployment_terminal(agent).empty()) return;
  // The terminal is vacated before the agent's own fields are cleared, since the agent is all that
  // this call is given to find it by. The home terminal is kept.
  detail::vacate_terminal(agent);
  agent->stationed_terminal = agent->deployment_terminal = "";
  if (agent->role == AgentRole::deployed) {
    agent->role = AgentRole::pool;
    agent->status = AgentStatus::idle;
  }
  lock.unlock();
  save_agent_or_warn(agent, "save_agent_state(unstation cleanup)");
}

}  // namespace qorvane::runtime
