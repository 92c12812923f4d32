#pragma once

#include <memory>

namespace qorvane::runtime {
class AgentState;
}

namespace qorvane::context {

/// A new, bounded state with only what outlives a turn: for the next interaction, a fork or a saved
/// session. The session id, normalised or newly drawn, is also written into `state`.
std::shared_ptr<runtime::AgentState> prepare_state_for_repl(runtime::AgentState& state);

}  // namespace qorvane::context
