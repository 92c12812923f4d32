/*
 * Keeps the table of agents and the parent and child links between them. Registering builds a
 * record, places it on a terminal, restores stored data if asked, and only then adds it to the
 * table; unregistering takes out the whole subtree. The links are held twice, as `parent_id` in
 * the child and `child_ids` in the parent, and have to change together. Functions here lock the
 * registry and call one another while holding it, so the lock must be one that a thread can take
 * again.
 */
#include "runtime/agents.hpp"

#include "runtime/seams.hpp"
#include "runtime/tables.hpp"
#include "runtime/ui_hub.hpp"

namespace qorvane::runtime {
namespace {

using detail::tables;

constexpr int max_ancestors = 16;

void add_child(AgentInfo& parent, const std::string& id) {
  if (!has_item(parent.child_ids, id)) parent.child_ids.push_back(id);
}

/// Takes the record out of the table and out of its parent's children.
void unlink(const AgentPtr& agent) {
  // `agent` must not refer to the table's own element, since erasing shifts the elements while it
  // is being compared. The callers pass a pointer held elsewhere.
  std::erase(tables().agents, agent);
  if (const AgentPtr parent = get_agent(agent->parent_id)) std::erase(parent->child_ids, agent->id);
}

void terminate(const AgentPtr& agent) {
  agent->lifecycle_terminated = true;
  agent->abort_event.set();
  detail::release_slot(*agent);
  detail::vacate_terminal(agent);
}

void remove_subtree(const AgentPtr& agent, Strings& removed) {
  // Unlinked first, so that a cycle in restored parent links cannot recurse for ever.
  unlink(agent);
  // Walks a copy of the ids, so that removing a child cannot disturb the loop. An id whose agent
  // is already gone is skipped.
  for (const std::string& id : Strings(agent->child_ids))
    if (const AgentPtr child = get_agent(id)) remove_subtree(child, removed);
  if (tables().current_agent_id == agent->id) tables().current_agent_id.clear();
  terminate(agent);
  // Cleared only after `terminate`, so `vacate_terminal` still gets the record with its terminal
  // names in place.
  agent->stationed_terminal = agent->home_terminal = agent->deployment_terminal = agent->parent_terminal = "";
  removed.push_back(agent->id);
}

std::string default_parent(const AgentOptions& options) {
  if (options.role == AgentRole::primary) return {};
  const auto& agents = tables().agents;
  // The first primary agent becomes the parent when the options name none; without one the new
  // agent is a root.
  const auto primary = std::ranges::find(agents, AgentRole::primary, &AgentInfo::role);
  return primary == agents.end() ? "" : (*primary)->id;
}

AgentPtr make_record(const std::string& id, const AgentOptions& options) {
  auto agent = std::make_shared<AgentInfo>(id);
  agent->index = options.role == AgentRole::primary ? 0 : detail::free_switch_index(tables().agents);
  agent->created_at = unix_time();
  agent->depth = options.depth;
  agent->parent_id = or_default(options.parent_id, default_parent(options));
  agent->role = options.role;
  agent->profile = options.profile;
  return agent;
}

void occupy(TerminalInfo& terminal, const std::string& id) {
  // An agent may take a terminal it already holds; only another agent's claim is refused.
  if (!terminal.stationed_agent_id.empty() && terminal.stationed_agent_id != id)
    throw ValueError(
        fmt::format("Terminal '{}' is already deployed to agent '{}'", terminal.name, terminal.stationed_agent_id));
  terminal.stationed_agent_id = terminal.dialog_agent_id = id;
}

void forget_output(const std::string& id) {
  ui_hub().forget_agent(id);
  seams().agent_removed(id);
}

}  // namespace

AgentPtr register_agent(const AgentOptions& options) {
  const RegistryLock lock = lock_registry();
  // The number is used up even when a name is given, because the argument is evaluated either way.
  // With the counter at 4, a named agent raises it to 5 and the next unnamed one is "AI-6".
  const std::string id = or_default(options.name, fmt::format("AI-{}", ++tables().agent_counter));
  if (get_agent(id) && !options.replace_existing) throw ValueError(fmt::format("Agent '{}' already exists", id));
  // Does nothing when the id is free. When an agent is replaced, its descendants go with it.
  unregister_agent(id);

  const AgentPtr agent = make_record(id, options);
  const bool inherits_root = options.role == AgentRole::primary && is_live(terminal_session(root_terminal));
  if (inherits_root) agent->deployment_terminal = agent->stationed_terminal = agent->home_terminal = root_terminal;
  // The new record is not in the table yet, so it cannot be found as its own parent here. A
  // parent's terminal replaces the root terminal set just above as the home.
  if (const AgentPtr parent = get_agent(agent->parent_id))
    agent->home_terminal = agent->parent_terminal = agent_scope_terminal(parent);
  // Restoring comes after the defaults, so stored values can replace them. The requested role is
  // then put back, except for `pool`: there the role that the restored record holds stands.
  if (options.load_existing && seams().agent_store->restore(*agent) && options.role != AgentRole::pool)
    agent->role = options.role;

  tables().agents.push_back(agent);
  if (inherits_root) occupy(*get_terminal(root_terminal), id);
  // Looked up again because restoring may have changed `parent_id`. The record is now in the
  // table, so one that names itself as parent has to be ruled out.
  if (const AgentPtr parent = get_agent(agent->parent_id); parent && parent != agent) add_child(*parent, id);
  return agent;
}

bool unregister_agent(const std::string& id, bool delete_persisted) {
  Strings removed;
  {
    const RegistryLock lock = lock_registry();
    const AgentPtr agent = get_agent(id);
    if (!agent) return false;
    // Fills `removed` with the descendants first and the agent itself last. The lock taken here
    // ends with this block, ahead of the work on the store, the output and the queue.
    remove_subtree(agent, removed);
  }
  // Only the named agent's stored data is removed, not that of its descendants. A failure here
  // does not keep the steps below from running.
  if (delete_persisted) best_effort("remove the stored agent", [&] { seams().agent_store->remove(id); });
  for (const std::string& gone : removed) forget_output(gone);
  // Comes last, when the removed agents have given back their slots and queued work may be able to
  // start.
  pump_queue();
  return true;
}

AgentPtr get_agent(const std::string& id) {
  const RegistryLock lock = lock_registry();
  const auto found = std::ranges::find(tables().agents, id, &AgentInfo::id);
  // The shared pointer keeps the record alive after it leaves the table, so a caller that holds on
  // to one asks `is_stopped` before using it for work.
  return found == tables().agents.end() ? nullptr : *found;
}

std::vector<AgentPtr> get_all_agents() {
  const RegistryLock lock = lock_registry();
  return detail::oldest_first(tables().agents);
}

AgentPtr resolve_agent_id_or_name(const std::string& reference) {
  const RegistryLock lock = lock_registry();
  // An exact id wins over any name, and an empty reference gives null without a search by name.
  if (AgentPtr agent = get_agent(reference); agent || reference.empty()) return agent;
  Strings ids;
  for (const AgentPtr& agent : get_all_agents()) {
    if (case_fold(agent->name) == case_fold(reference)) ids.push_back(agent->id);
  }
  // `rename_agent` does not ask for unique names, so several matches are possible; the error lists
  // their ids for the caller to choose from.
  if (ids.size() > 1) throw ValueError(fmt::format("Multiple agents match name '{}': {}", reference, join(ids, ", ")));
  return ids.empty() ? nullptr : get_agent(ids.front());
}

bool rename_agent(const std::string& id, const std::string& name) {
  const AgentPtr agent = get_agent(id);
  if (agent) set_guarded(agent->name, name);
  return agent != nullptr;
}

bool can_agents_communicate(const std::string& caller_id, const std::string& target_id) {
  if (caller_id == target_id) return false;
  const auto controller = seams().terminal_controller;
  // Two agents that are both governed by the controller are refused here even if they are parent
  // and child. This is asked before the registry lock is taken.
  if (controller->governs(caller_id) && controller->governs(target_id)) return false;
  const RegistryLock lock = lock_registry();
  const AgentPtr caller = get_agent(caller_id);
  const AgentPtr target = get_agent(target_id);
  // Only a direct link counts, in either direction: siblings and grandparents are refused, and so
  // is an unknown id.
  return caller && target && (caller->parent_id == target_id || target->parent_id == caller_id);
}

bool is_parent_of(const std::string& parent_id, const std::string& child_id) {
  const RegistryLock lock = lock_registry();
  const AgentPtr child = get_agent(child_id);
  // Without the test for an empty id, every root agent would count as a child of "".
  return child && !parent_id.empty() && child->parent_id == parent_id;
}

std::vector<AgentPtr> agent_neighbourhood(const std::string& id) {
  const RegistryLock lock = lock_registry();
  const AgentPtr agent = get_agent(id);
  if (!agent) return {};
  std::vector<AgentPtr> neighbours{get_agent(agent->parent_id)};
  for (const std::string& child : agent->child_ids) neighbours.push_back(get_agent(child));
  // The parent of a root agent and any child id without a record come back as null and are dropped
  // here.
  std::erase(neighbours, nullptr);
  return neighbours;
}

int adopt_orphan_agents(const std::string& root_id) {
  const RegistryLock lock = lock_registry();
  const AgentPtr root = get_agent(root_id);
  if (!root) return 0;
  int adopted = 0;
  for (const AgentPtr& agent : tables().agents) {
    // Only an empty `parent_id` makes an orphan; one that names a missing agent is left alone.
    // Primary agents stay roots.
    if (agent == root || !agent->parent_id.empty() || agent->role == AgentRole::primary) continue;
    agent->parent_id = root_id;
    add_child(*root, agent->id);
    ++adopted;
  }
  return adopted;
}

bool is_stopped(const AgentPtr& agent) {
  return !agent || guarded(agent->lifecycle_terminated) || agent->abort_event.is_set();
}

// A forecast, not a reservation: another registration may take the number first.
int next_agent_number() { return guarded(tables().agent_counter) + 1; }

bool can_spawn(const std::string& parent_id, int max_depth) {
  const AgentPtr parent = get_agent(parent_id);
  // With a limit of 2, a parent at depth 1 may spawn and one at depth 2 may not. An unknown parent
  // sets no limit.
  return !parent || guarded(parent->depth) < max_depth;
}

int prune_finished_subagents(int max_kept) {
  const RegistryLock lock = lock_registry();
  std::vector<AgentPtr> finished = get_all_agents();
  std::erase_if(finished, [](const AgentPtr& agent) {
    return agent->role != AgentRole::subagent || !is_finished(agent->status);
  });
  // With 7 finished and 5 to keep, the surplus is 2. `resize` then leaves the first two, which are
  // the oldest because `get_all_agents` sorts that way. A negative `max_kept` counts as 0.
  const int surplus = std::max(0, static_cast<int>(finished.size()) - std::max(0, max_kept));
  finished.resize(static_cast<size_t>(surplus));
  for (const AgentPtr& agent : finished) {
    unlink(agent);
    forget_output(agent->id);
  }
  return surplus;
}

Strings agent_ancestry(const std::string& id, bool include_self) {
  Strings chain;
  if (include_self && !id.empty()) chain.push_back(id);
  const RegistryLock lock = lock_registry();
  AgentPtr agent = get_agent(id);
  for (int step = 0; agent && step < max_ancestors; ++step) {
    // Ends at a root or at an id already in the chain, so a cycle of parents cannot repeat. The
    // nearest parent comes first, and a parent without a record is still listed before the walk
    // stops.
    if (agent->parent_id.empty() || has_item(chain, agent->parent_id)) break;
    chain.push_back(agent->parent_id);
    agent = get_agent(agent->parent_id);
  }
  return chain;
}

std::set<std::string> agent_descendants(const std::string& id) {
  std::set<std::string> found;
  if (id.empty()) return found;
  const RegistryLock lock = lock_registry();
  // Walks by `parent_id` with a list of its own instead of recursion. An agent is queued only when
  // the set takes it as new, so a cycle ends, and the starting agent is kept out of its own
  // descendants.
  for (Strings pending{id}; !pending.empty();) {
    const std::string parent = std::move(pending.back());
    pending.pop_back();
    for (const AgentPtr& agent : tables().agents)
      if (agent->parent_id == parent && agent->id != id && found.insert(agent->id).second) pending.push_back(agent->id);
  }
  return found;
}

void close_all_agents() {
  best_effort("stop the terminal controller", [] { seams().terminal_controller->stop(); });
  std::vector<SessionPtr> sessions;
  std::deque<detail::QueuedStart> cancelled;
  {
    const RegistryLock lock = lock_registry();
    // The table is emptied before the first agent is terminated, so lookups made meanwhile find
    // nobody.
    for (const AgentPtr& agent : std::exchange(tables().agents, {})) {
      terminate(agent);
      // Moved out here and closed below, so that the registry is not locked by this function while
      // shells shut down.
      if (agent->ephemeral_session) sessions.push_back(std::move(agent->ephemeral_session));
    }
    cancelled.swap(tables().wait_queue);
    tables().running_count = 0;
    tables().current_agent_id.clear();
  }
  detail::close_sessions(sessions);
  // The queued starts are not simply dropped: each is still called, in the background and with
  // `false`, after the lock is released.
  for (detail::QueuedStart& entry : cancelled) detail::call_in_background(std::move(entry.start), false);
}

}  // namespace qorvane::runtime
