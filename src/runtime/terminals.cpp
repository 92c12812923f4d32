/*
 * Keeps the tree of named terminals and the ties between terminals and agents. Both kinds of tie
 * are stored as names or ids rather than pointers, so a rename has to rewrite them and a close has
 * to end or move the agents concerned. Closing works on a whole subtree in two stages: records and
 * agents are handled under the registry lock, then the collected sessions are closed after it is
 * released. Functions here call one another while holding that lock, so it must be re-entrant.
 */
#include "runtime/terminals.hpp"

#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/seams.hpp"
#include "runtime/tables.hpp"
#include "runtime/triggers.hpp"

namespace qorvane::runtime {
namespace {

using detail::tables;

/// Throws unless the terminal may go under it.
std::string checked_parent(const std::string& requested) {
  // With no request and no root registered the name stays empty; no terminal has an empty name, so
  // the lookup fails and the error reads "(none)".
  const std::string name = or_default(requested, get_terminal(root_terminal) ? root_terminal : "");
  const TerminalPtr parent = get_terminal(name);
  if (!parent) throw ValueError(fmt::format("Parent terminal '{}' does not exist", or_default(name, "(none)")));
  // A terminal can stay listed after its session has ended, so being found is not enough to be a
  // parent.
  if (!is_live(parent->session)) throw ValueError(fmt::format("Parent terminal '{}' is not running", name));
  return name;
}

// With no primary agent, or with several, the root is left without a stationed agent.
void seat_sole_primary(TerminalInfo& root) {
  std::vector<AgentPtr> primaries = tables().agents;
  std::erase_if(primaries, [](const AgentPtr& agent) { return agent->role != AgentRole::primary; });
  if (primaries.size() != 1) return;
  AgentInfo& primary = *primaries.front();
  primary.home_terminal = primary.deployment_terminal = primary.stationed_terminal = root.name;
  root.stationed_agent_id = root.dialog_agent_id = primary.id;
}

/// Set while the process closes all its terminals: it is ending, and its hired employees must come back
/// as they were at the next start, so their files are neither deleted nor rewritten.
bool closing_all = false;

// During a full close the persisted file is kept whatever the caller asks.
void end_agent(const AgentPtr& agent, bool delete_persisted) {
  abort_agent(agent->id);
  unregister_agent(agent->id, delete_persisted && !closing_all);
}

void release_deployed_agents(const TerminalInfo& terminal) {
  const std::string stationed = terminal.stationed_agent_id;
  // Walks a copy, because ending an agent changes the table being read. An agent that was
  // terminated meanwhile is still in the copy, hence the test of its flag.
  for (const AgentPtr& agent : std::vector(tables().agents)) {
    if (agent->lifecycle_terminated) continue;
    // A primary agent outlives the terminal and just loses its station; others stationed or
    // deployed here end with it.
    if (agent->role == AgentRole::primary) {
      if (agent->id == stationed) unstation_agent(agent->id);
    } else if (agent->id == stationed || agent_deployment_terminal(agent) == terminal.name) {
      end_agent(agent, is_hired_employee(*agent));
    }
  }
}

// Handles the agents that live here without being deployed here. The primary and hired employees
// move up to the parent terminal, while subagents and agents that were not hired are ended.
void rehome_agents(const TerminalInfo& terminal) {
  for (const AgentPtr& agent : std::vector(tables().agents)) {
    if (agent->lifecycle_terminated || agent->home_terminal != terminal.name) continue;
    const bool primary = agent->role == AgentRole::primary;
    if (closing_all && is_hired_employee(*agent)) continue;
    if (!primary && (agent->role == AgentRole::subagent || !is_hired_employee(*agent))) {
      end_agent(agent, false);
      continue;
    }
    // The root has an empty parent, so agents that leave it end up with no home terminal.
    agent->home_terminal = agent->parent_terminal = terminal.parent_terminal;
    if (!primary) save_agent_or_warn(agent, "save_agent_state(terminal close)");
  }
}

/// Removes the terminal and those below it, deepest first, and collects their sessions.
void remove_subtree(const TerminalPtr& terminal, std::vector<SessionPtr>& sessions) {
  // The recursion erases entries from the table, so the children are found in a copy.
  for (const TerminalPtr& child : std::vector(tables().terminals))
    if (child->parent_terminal == terminal->name) remove_subtree(child, sessions);
  // Releasing comes before re-homing: a hired employee deployed here is ended, not moved to the
  // parent.
  release_deployed_agents(*terminal);
  rehome_agents(*terminal);
  // The argument must not refer to an element of this table, since erasing shifts the elements and
  // the session is read through it afterwards.
  std::erase(tables().terminals, terminal);
  sessions.push_back(terminal->session);
}

// Gathers pointers to the agent's terminal names, drops those that differ from the old name and
// overwrites the rest. The result tells the caller whether the agent changed and may need saving.
bool follow_rename(AgentInfo& agent, const std::string& old_name, const std::string& new_name) {
  std::vector fields{&agent.stationed_terminal, &agent.home_terminal, &agent.deployment_terminal,
                     &agent.parent_terminal};
  if (agent.active_assignment) fields.push_back(&agent.active_assignment->terminal_name);
  std::erase_if(fields, [&](const std::string* field) { return *field != old_name; });
  for (std::string* field : fields) *field = new_name;
  return !fields.empty();
}

bool belongs_to(const AgentPtr& agent, const std::string& terminal) {
  return agent && !agent->lifecycle_terminated && agent_scope_terminal(agent) == terminal;
}

}  // namespace

std::string register_terminal(const TerminalOptions& options) {
  if (options.name != root_terminal) seams().terminal_controller->check_terminal_creation();
  const RegistryLock lock = lock_registry();
  // The counter advances even when a name is given, as the fallback is built before the call. If
  // it stands at 3, registering "build" makes it 4 and the next unnamed terminal is "term5".
  const std::string name = or_default(options.name, fmt::format("term{}", ++tables().terminal_counter));
  if (get_terminal(name)) throw ValueError(fmt::format("Terminal '{}' already exists", name));

  const bool is_root = name == root_terminal;
  // The parent is checked while the record is being built, so a bad parent throws before anything
  // enters the table.
  const auto terminal = std::make_shared<TerminalInfo>(TerminalInfo{
      .name = name,
      .command = options.command,
      .session = options.session,
      .created_at = unix_time(),
      .created_by = fmt::format("depth={}", options.depth),
      .parent_terminal = is_root ? "" : checked_parent(options.parent_terminal),
      .index = is_root ? 0 : detail::free_switch_index(tables().terminals),
      .trigger_pattern = options.trigger,
      .trigger_agent_ids = unique_items(options.trigger_agent_ids),
      .retain_completed = options.retain_completed,
  });
  std::erase(terminal->trigger_agent_ids, "");
  if (is_root) seat_sole_primary(*terminal);
  tables().terminals.push_back(terminal);
  start_trigger_scanner();
  return name;
}

bool unregister_terminal(const std::string& name) {
  std::vector<SessionPtr> sessions;
  {
    // Locals are destroyed in reverse order, so this must be declared before the lock to outlive
    // it.
    const HeldJobCancels cancels;  // sent once the registry lock is let go, before the sessions close
    const RegistryLock lock = lock_registry();
    const TerminalPtr terminal = get_terminal(name);
    if (!terminal) return false;
    remove_subtree(terminal, sessions);
  }
  // Sessions go one per call, children before their parents; the list may contain nulls.
  for (const SessionPtr& session : sessions) detail::close_sessions({session});
  return true;
}

// The pointer keeps the record alive even if the terminal is unregistered later, but its fields
// still need the lock.
TerminalPtr get_terminal(const std::string& name) {
  const RegistryLock lock = lock_registry();
  const auto found = std::ranges::find(tables().terminals, name, &TerminalInfo::name);
  return found == tables().terminals.end() ? nullptr : *found;
}

SessionPtr terminal_session(const std::string& name) {
  const TerminalPtr terminal = get_terminal(name);
  // The lock taken by the lookup is already released, so the field is read through guarded.
  return terminal ? guarded(terminal->session) : nullptr;
}

std::vector<TerminalPtr> get_all_terminals() {
  const RegistryLock lock = lock_registry();
  return detail::oldest_first(tables().terminals);
}

bool rename_terminal(const std::string& old_name, const std::string& new_name) {
  // A copy on purpose: the argument may be the record's own field, which the rename overwrites.
  const std::string from = old_name;  // NOLINT(performance-unnecessary-copy-initialization)
  const RegistryLock lock = lock_registry();
  const TerminalPtr terminal = get_terminal(from);
  if (!terminal || new_name.empty()) return false;
  // Renaming a terminal to its present name succeeds without a change; a name held by another
  // terminal is refused.
  if (get_terminal(new_name)) return from == new_name;

  terminal->name = new_name;
  for (const TerminalPtr& other : tables().terminals)
    if (other->parent_terminal == from) other->parent_terminal = new_name;
  // Agents are updated in memory first, and of those that changed just the hired employees are
  // saved.
  for (const AgentPtr& agent : get_all_agents())
    if (follow_rename(*agent, from, new_name) && is_hired_employee(*agent))
      best_effort("save the agent", [&] { seams().agent_store->save(agent); });
  return true;
}

void close_all_terminals() {
  std::vector<SessionPtr> sessions;
  {
    const HeldJobCancels cancels;  // sent once the registry lock is let go, before the sessions close
    const RegistryLock lock = lock_registry();
    // The flag is set and reset under the lock, and the scope guard resets it even if a removal
    // throws. Each pass removes the first terminal with its subtree, passing a copy of the pointer
    // because the table entry itself is erased.
    closing_all = true;
    const ScopeExit done([] { closing_all = false; });
    while (!tables().terminals.empty()) remove_subtree(TerminalPtr(tables().terminals.front()), sessions);
  }
  detail::close_sessions(sessions);
}

bool set_terminal_model_selection(const std::string& name, const ModelChoice& choice) {
  const RegistryLock lock = lock_registry();
  const TerminalPtr terminal = get_terminal(name);
  if (!terminal) return false;
  // A blank model clears the provider too, so a provider override cannot stand without a model.
  terminal->model_override = trim(choice.model);
  terminal->provider_override = terminal->model_override.empty() ? "" : trim(choice.provider);
  return true;
}

ModelChoice resolve_agent_model(const AgentPtr& agent, const ModelChoice& pinned) {
  // The pin is tested before the agent, so it applies even when the agent is null.
  if (!is_blank(pinned.model)) return {trim(pinned.model), trim(pinned.provider)};
  if (!agent) return {};
  const RegistryLock lock = lock_registry();
  const TerminalPtr terminal = get_terminal(agent_deployment_terminal(agent));
  // Model and provider are returned as a pair: an empty provider override is not filled in from
  // the agent.
  if (terminal && !terminal->model_override.empty()) return {terminal->model_override, terminal->provider_override};
  return {agent->base_model, agent->base_provider};
}

AgentPtr get_dialog_agent_for_terminal(const std::string& name) {
  const RegistryLock lock = lock_registry();
  const TerminalPtr terminal = get_terminal(name);
  if (!terminal) return nullptr;
  // A remembered id may be out of date, so both candidates must still belong to this terminal; the
  // remembered one wins over the stationed one.
  for (const std::string& id : {terminal->dialog_agent_id, terminal->stationed_agent_id})
    if (const AgentPtr agent = get_agent(id); belongs_to(agent, name)) return agent;

  // The fallback takes idle agents that are deployed nowhere. The id breaks ties: of "a" and "b"
  // created at the same moment, "a" is chosen.
  AgentPtr oldest;
  for (const AgentPtr& agent : tables().agents) {
    if (!belongs_to(agent, name) || !agent_deployment_terminal(agent).empty() || agent->status != AgentStatus::idle)
      continue;
    if (!oldest || std::tie(agent->created_at, agent->id) < std::tie(oldest->created_at, oldest->id)) oldest = agent;
  }
  // Once stored, this agent is returned by the first test above on later calls, even when it is no
  // longer idle.
  if (oldest) terminal->dialog_agent_id = oldest->id;
  return oldest;
}

bool set_dialog_agent_for_terminal(const std::string& name, const std::string& agent_id) {
  const RegistryLock lock = lock_registry();
  const TerminalPtr terminal = get_terminal(name);
  // Applies the same test as the lookup, so an agent that the lookup would pass over is not
  // stored.
  if (!terminal || !belongs_to(get_agent(agent_id), name)) return false;
  terminal->dialog_agent_id = agent_id;
  return true;
}

}  // namespace qorvane::runtime
