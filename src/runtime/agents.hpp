#pragma once

#include <set>
#include <string>
#include <vector>

#include "runtime/agent_info.hpp"

/// The registry of agents, which form one tree under the primary agent.
namespace qorvane::runtime {

/// Pool or deployed.
inline bool is_employee(AgentRole role) { return role == AgentRole::pool || role == AgentRole::deployed; }

struct AgentOptions {
  std::string name;  ///< the id; empty: "AI-<n>"
  int depth = 0;
  std::string parent_id;  ///< empty: the primary agent
  AgentRole role = AgentRole::pool;
  bool load_existing = false;  ///< apply the agent's state file, if it has one
  EmployeeProfile profile;
  bool replace_existing = true;
};

/// Throws ValueError for a taken id that may not be replaced, and for a primary whose terminal is occupied.
AgentPtr register_agent(const AgentOptions& options = {});
/// Removes the agent with all below it and stops their turns. False when unknown.
bool unregister_agent(const std::string& id, bool delete_persisted = false);
/// Null when unknown.
AgentPtr get_agent(const std::string& id);
/// The agent with that id, else the one with that name in any case; null when there is none.
/// Throws ValueError when several have the name.
AgentPtr resolve_agent_id_or_name(const std::string& reference);
/// Oldest first.
std::vector<AgentPtr> get_all_agents();
bool rename_agent(const std::string& id, const std::string& name);

/// Direct messages run only between a parent and its child.
bool can_agents_communicate(const std::string& caller_id, const std::string& target_id);
bool is_parent_of(const std::string& parent_id, const std::string& child_id);
/// The parent, then the children.
std::vector<AgentPtr> agent_neighbourhood(const std::string& id);
/// Gives every parentless agent the root as parent; returns how many.
int adopt_orphan_agents(const std::string& root_id);
/// Whether the agent is gone, terminated or aborted.
bool is_stopped(const AgentPtr& agent);
/// The number in the id that the next unnamed agent would get.
int next_agent_number();
/// The deepest an agent may stand: the primary agent is at 0, its children at 1.
inline constexpr int max_agent_depth = 3;
bool can_spawn(const std::string& parent_id, int max_depth = max_agent_depth);
/// Forgets the oldest finished sub-agents; returns how many.
int prune_finished_subagents(int max_kept = 100);
/// From the agent up towards the root.
Strings agent_ancestry(const std::string& id, bool include_self = true);
std::set<std::string> agent_descendants(const std::string& id);

/// Ends every agent and cancels those that wait for a slot.
void close_all_agents();

}  // namespace qorvane::runtime
