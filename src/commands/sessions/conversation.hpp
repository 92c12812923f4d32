#pragma once

#include "commands/repl_context.hpp"
#include "sessions/live_session.hpp"

/// The REPL's conversation, as the session store sees it.
namespace qorvane::commands {

sessions::Conversation conversation_of(const ReplContext& repl);
/// The directory in which the session was opened, and the agent that the user talks to.
sessions::Place place_of(const ReplContext& repl);

/// Opens and leases a live record for the conversation as it is now.
void open_live_session(ReplContext& repl, const sessions::Place& place);
/// Switches to a saved conversation. False, with the reason printed, when that was refused.
bool switch_conversation(ReplContext& repl, const sessions::SavedSession& chosen);

// These do nothing in a nested instance, and report a failure instead of throwing it.

/// Saves the live record alone: enough to survive a crash of the turn that follows.
void save_live_session(ReplContext& repl, const sessions::SyncOptions& options = {});
/// Saves the live record and the autosave.
void save_turn(ReplContext& repl, const sessions::SyncOptions& options = {});
/// Saves everything and leaves the session open. Does nothing once it is closed.
void persist_conversation(const ReplContext& repl);
/// Closes the live record and gives up its lease.
void leave_live_session(ReplContext& repl);
/// Saves everything and closes the session.
void close_conversation(ReplContext& repl);

}  // namespace qorvane::commands
