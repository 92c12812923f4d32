#pragma once

#include "engine/turn.hpp"

/// What a tool call changes beyond its own result.
namespace qorvane::engine {

/// After a tool ran: shows changed task lists, follows the shell into another directory, and tells
/// the pager of an edited file.
void apply_call_effects(Turn& turn, const PreparedCall& call, const runtime::ToolResult& result);

/// Moves the file that the call names, if any, to the end of the state's `_files_seen`.
void track_files_seen(runtime::AgentState& state, const PreparedCall& call);

}  // namespace qorvane::engine
