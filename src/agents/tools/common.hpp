#pragma once

#include <string>

#include "agents/children/spawn.hpp"
#include "runtime/tool_registry.hpp"

namespace qorvane::agents {

using runtime::text_arg;
using runtime::tool_error;
using runtime::tool_ok;
using runtime::ToolCtx;
using runtime::ToolResult;

inline constexpr const char* no_current_agent = "no current agent";
inline constexpr const char* parent_decision_note =
    "Runtime did not retry. Parent decides whether to accept the partial result, revise/follow up, re-spawn, or stop.";

/// The call's agent or its turn's stand-in, and never one that the arguments name. May be empty.
std::string caller_of(const ToolCtx& ctx);
/// The caller, else the current agent. A turn that has neither gets its stand-in here; outside a turn the id is empty.
Spawner spawner_of(const ToolCtx& ctx);
/// Refuses a list of task or step records in which a `name` could not be an agent's.
Outcome check_names(const Json& records);
/// A batch's task record. A contract that cannot be checked is dropped.
ChildSpec batch_child(const Json& record, std::string task, std::string context);
/// The line that opens one agent's part of a combined report.
std::string entry_heading(const std::string& agent_id, bool succeeded);

ToolResult spawn_parallel(const Json& args, ToolCtx& ctx);

void register_spawn_tools();
void register_wait_tools();
void register_message_tools();
void register_roster_tools();

}  // namespace qorvane::agents
