/*
 * Connects the REPL's state and chat history to the session store. Opening, syncing, persisting
 * and closing go through one wrapper that skips nested instances and turns exceptions into
 * warnings, so a failing disk does not end the conversation. `repl.live_session` is the shared
 * link: opening or switching sets it, leaving clears it, and saving depends on it.
 */
#include "commands/sessions/conversation.hpp"

#include "foundation/project.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/debug_log.hpp"
#include "sessions/lease.hpp"
#include "sessions/lifecycle.hpp"
#include "sessions/resume_store.hpp"
#include "sessions/switching.hpp"

namespace qorvane::commands {
namespace {

/// A session that cannot be saved goes on all the same.
template <class Save>
void save_or_warn(const ReplContext& repl, Save save) {
  // The callback is not run at all when nested, so assignments made inside it, such as setting
  // `live_session`, do not happen either.
  if (repl.depth > 0) return;
  try {
    save();
  } catch (const std::exception& error) {
    runtime::persist_warn("session", error);
  }
}

}  // namespace

sessions::Conversation conversation_of(const ReplContext& repl) { return {repl.state, repl.chat_history}; }

sessions::Place place_of(const ReplContext& repl) {
  // The live record's own directory comes first, so a later change of the working directory does
  // not move the session.
  return {repl.live_session ? repl.live_session->place.cwd : foundation::live_cwd().native(),
          runtime::get_current_agent_id()};
}

void open_live_session(ReplContext& repl, const sessions::Place& place) {
  repl.last_original_input.reset();
  save_or_warn(repl, [&] {
    // Held across both, so that no sweep of another instance finds the record before its lease.
    const ScopeExit lock = sessions::guard(place.cwd);
    repl.live_session = sessions::create_session(place, conversation_of(repl));
    sessions::hold_live_session_lease(*repl.live_session);
  });
}

bool switch_conversation(ReplContext& repl, const sessions::SavedSession& chosen) {
  const sessions::LivePtr live =
      sessions::switch_resume_session(chosen, place_of(repl).cwd, conversation_of(repl), repl.live_session);
  // A refusal leaves both the live session and the remembered input as they were.
  if (!live) return false;
  repl.live_session = live;
  repl.last_original_input = live->objective;
  return true;
}

void save_live_session(ReplContext& repl, const sessions::SyncOptions& options) {
  if (!repl.live_session) open_live_session(repl, place_of(repl));
  // Opening may have failed with a warning, or been skipped in a nested instance.
  if (!repl.live_session) return;
  save_or_warn(repl, [&] { sessions::sync_runtime(*repl.live_session, conversation_of(repl), options); });
}

void save_turn(ReplContext& repl, const sessions::SyncOptions& options) {
  save_live_session(repl, options);
  // This call is outside the wrapper, hence its own depth check.
  if (repl.depth == 0) sessions::save_resume_state(conversation_of(repl), place_of(repl));
}

void persist_conversation(const ReplContext& repl) {
  if (!repl.live_session) return;
  save_or_warn(repl,
               [&] { sessions::persist_session_state(conversation_of(repl), place_of(repl), repl.live_session); });
}

void leave_live_session(ReplContext& repl) {
  // The pointer is cleared before closing begins, so even a failed close leaves no live session
  // behind.
  save_or_warn(repl, [&] { sessions::close_live_session(std::exchange(repl.live_session, nullptr)); });
}

void close_conversation(ReplContext& repl) {
  // Must come first: persisting does nothing once the live session is gone.
  persist_conversation(repl);
  leave_live_session(repl);
}

}  // namespace qorvane::commands
