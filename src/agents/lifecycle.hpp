#pragma once

#include <string>

#include "runtime/agent_info.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/ui_hub.hpp"

/// What the background runs of sub-agents and of employees have in common.
namespace qorvane::agents {

inline constexpr const char* cancelled_while_queued = "Cancelled while queued.";

/// Hands `run` to the scheduler from a new thread, and returns once the agent runs or is queued. Its
/// `thread` event is set when `run` has returned. On failure `run` is never called.
Outcome schedule_in_background(const runtime::AgentPtr& agent, std::string thread_name, runtime::StartCallback run);

/// Ends the agent's scheduled run, unless it has been removed: its id may be another agent's by now.
void mark_finished(const runtime::AgentPtr& agent, const std::string& result, const std::string& error);

/// Gives the event to the hub under the agent's id, parent and terminal. Never throws.
void publish_event(const runtime::AgentPtr& agent, runtime::AgentUIEvent event);

}  // namespace qorvane::agents
