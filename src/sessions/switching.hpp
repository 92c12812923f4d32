#pragma once

#include "runtime/agent_info.hpp"
#include "sessions/live_session.hpp"

/// Moving from one conversation to another without losing either. Main thread only.
namespace qorvane::sessions {

/// Makes the newest state of the chosen session the current one: `current` is saved, closed and refilled.
/// Returns the new live record; null, with the reason printed and nothing changed, when it did not switch.
LivePtr switch_resume_session(const SavedSession& chosen, const std::string& cwd, const Conversation& current,
                              const LivePtr& live);

/// A new conversation from the record, whose work item and tasks become active again. Throws AccountError.
Conversation restore_resume_blob(const SavedSession& record);

/// Leaves plan mode, the workflow and the tasks, which a new session must not inherit.
void reset_fresh_session_context(const std::string& cwd);

/// Checkpoints and closes what this terminal left open last time, unless another instance runs it.
void archive_previous_session(LiveSession& previous);

/// Saves the outgoing agent's conversation and returns the incoming agent's live record, leased. The
/// outgoing record stays open. A failure is logged and thrown.
LivePtr handoff_agent_session(const runtime::AgentPtr& outgoing, const runtime::AgentPtr& incoming,
                              const std::string& cwd, const LivePtr& old_live);

}  // namespace qorvane::sessions
