#include "runtime/stand_in.hpp"

#include "runtime/agents.hpp"
#include "runtime/registry_lock.hpp"

namespace qorvane::runtime {
namespace {

/// Named after the run, since an editor's sessions run side by side.
std::string stand_in_id(const AgentState& state) { return "main-" + state.text("_run_id").substr(0, 8); }

}  // namespace

std::string ensure_stand_in(const StatePtr& state, int depth) {
  const std::string id = stand_in_id(*state);
  const auto lock = lock_registry();
  if (get_agent(id)) return id;
  const AgentPtr agent = register_agent({.name = id, .depth = depth, .role = AgentRole::primary});
  agent->state = state;
  agent->status = AgentStatus::thinking;
  return id;
}

std::string tree_agent_id(const std::string& agent_id, const AgentState& state) {
  if (!agent_id.empty()) return agent_id;
  const std::string id = stand_in_id(state);
  return get_agent(id) ? id : "";
}

}  // namespace qorvane::runtime
