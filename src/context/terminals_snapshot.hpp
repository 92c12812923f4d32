#pragma once

#include <string>

namespace qorvane::runtime {
class AgentState;
}

namespace qorvane::context {

/// The sub-terminals that have new output, are scrolled or are dead; empty when there are none.
/// Notes in the state what it has shown, so call it once per step.
std::string get_terminals_snapshot(runtime::AgentState& state);

}  // namespace qorvane::context
