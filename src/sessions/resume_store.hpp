#pragma once

#include <optional>
#include <string>

#include "sessions/live_session.hpp"

/// Saving a conversation for a later start. Nothing is saved of one without a user message, or of a
/// deleted one.
namespace qorvane::sessions {

enum class ResumeKind { autosave, checkpoint, fork };

/// The record, without writing it. Throws what its sources throw.
std::optional<Json> build_resume_payload(const Conversation& conversation, const Place& place, ResumeKind kind);

/// Rewrites the session's autosave. Never throws.
void save_resume_state(const Conversation& conversation, const Place& place);
/// A point in time to go back to. No value when none was saved; never throws.
std::optional<SavedSession> save_resume_checkpoint(const Conversation& conversation, const Place& place);
/// As `save_resume_checkpoint`, for the record of an earlier process, whose tasks only that record knows.
void checkpoint_left_session(const LiveSession& left);

struct Branch {
  std::string name;
  Strings lineage;  ///< from the outermost branch to this one
};
/// A copy under a new session id, as the child of the conversation's session. Never throws.
std::optional<SavedSession> save_fork_state(const Conversation& conversation, const Place& place, const Branch& branch);
/// Makes `state` the start of a branch of the session that it names.
void branch_state(runtime::AgentState& state, const Branch& branch);

/// Writes the directory's short summary of its last session. Never throws.
void save_session_snapshot(const Conversation& conversation, const std::string& cwd);

/// All that must outlive the process: summary, autosave and, unless it is null, the live record. Only the
/// last of these throws.
void persist_session_state(const Conversation& conversation, const Place& place, const LivePtr& live);

}  // namespace qorvane::sessions
