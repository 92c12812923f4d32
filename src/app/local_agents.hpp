#pragma once

#include "app/options.hpp"
#include "commands/repl_context.hpp"

namespace qorvane::app {

/// Registers the agent that this instance runs as and, at the top level, its two colleagues. The
/// conversation becomes that of the agent the terminal last talked to; with `resume_primary`, that of the
/// primary's saved state file. Returns the local agent's id.
std::string register_local_agents(const Options& options, commands::ReplContext& repl, bool resume_primary = false);
/// Makes the conversation the current agent's own.
void bind_current_agent_runtime(const commands::ReplContext& repl);

}  // namespace qorvane::app
