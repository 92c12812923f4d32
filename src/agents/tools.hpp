#pragma once

namespace qorvane::agents {

/// The tools with which the model delegates work and manages the agents next to it.
void register_agent_tools();

}  // namespace qorvane::agents
