#pragma once

#include <string>

#include "runtime/state.hpp"

/// A turn of `--execute` or of an editor runs as no agent. Once it delegates, an agent stands in for
/// it in the tree until it ends: the children's parent, with the inbox that their reports reach.
namespace qorvane::runtime {

/// Returns the id of the stand-in of the turn that works on that state, registering it the first time.
std::string ensure_stand_in(const StatePtr& state, int depth);

/// Whose inbox, children and branches a turn has: its agent's, else its stand-in's. Empty when it has neither.
std::string tree_agent_id(const std::string& agent_id, const AgentState& state);

}  // namespace qorvane::runtime
