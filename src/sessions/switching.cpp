/*
 * Moves the terminal from one conversation to another, either by resuming a saved session or by
 * handing over between agents. A resume claims the record under a lease, saves the current
 * session, builds a successor from the record and then puts its content into the conversation the
 * terminal already uses. A handoff saves the outgoing agent and then opens or creates the session
 * of the incoming one. Both save what is being left before they open anything, and end by holding
 * the lease of the session they return.
 */
#include "sessions/switching.hpp"

#include "context/carry.hpp"
#include "foundation/accounts.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/debug_log.hpp"
#include "sessions/catalog.hpp"
#include "sessions/lease.hpp"
#include "sessions/lifecycle.hpp"
#include "sessions/older_summary.hpp"
#include "sessions/record_file.hpp"
#include "sessions/resume_store.hpp"
#include "tui/console.hpp"
#include "work/phases.hpp"
#include "work/plan_mode.hpp"
#include "work/tasks.hpp"

namespace qorvane::sessions {
namespace {

using tui::console;

// Returns nullopt so that a caller can print the reason and give up in one statement, whatever its
// optional holds.
std::nullopt_t refuse(std::string_view reason, std::string_view style = "yellow") {
  console().print_text(reason, style);
  return std::nullopt;
}

/// A listed row may be an older snapshot of its session, or may have gone since it was listed.
std::optional<SavedSession> newest_state_of(const SavedSession& chosen) {
  const std::string id = chosen.identity();
  // The stored state wins over the listed row; the snapshot file is read when the row has no id or
  // nothing is stored under it.
  if (auto newest = id.empty() ? std::nullopt : load_resume_state(chosen.place(), id)) return newest;
  if (chosen.path().empty()) return chosen;
  if (chosen.path().parent_path() != sessions_dir() || !is_file(chosen.path())) {
    return refuse("Saved snapshot no longer exists.");
  }
  auto record = read_record(chosen.path());
  // The file may have been rewritten since it was listed, so it must still name the same directory
  // and session.
  if (!record || (*record)["cwd"] != chosen["cwd"] || identity(*record) != id) return std::nullopt;
  return SavedSession(std::move(*record));
}

/// The record to restore, leased.
std::optional<SavedSession> claim(const SavedSession& chosen, const std::string& cwd, const std::string& current_id) {
  const std::string id = chosen.identity();
  if (chosen.place().cwd != cwd || is_deleted(cwd, id))
    return refuse("Saved session is unavailable. Refresh the picker.");
  // Two empty ids do not count as the same session, so a record without one can still be resumed.
  if (!id.empty() && id == current_id) return refuse("This session is already current.", "dim");
  const auto newest = newest_state_of(chosen);
  if (newest && newest->history().empty()) return refuse("Saved session has no conversation to resume.");
  // The lease comes last, so the refusals above leave none behind. Once it is granted, the caller
  // has to release it if the resume fails.
  return newest && acquire_resume_lease(*newest) ? newest : std::nullopt;
}

void restore_fork_fields(runtime::AgentState& state, const SavedSession& record) {
  const Strings lineage = record.lineage();
  // Erased first, because the restored state may carry fork fields of its own that must not
  // outlive a record without a lineage.
  for (const char* key : {"_fork_lineage", "_fork_name", "_fork_parent_session_id"}) state.erase(key);
  if (lineage.empty()) return;
  state.merge(Json::object({{"_fork_lineage", lineage},
                            {"_fork_name", or_default(record.branch_name(), lineage.back())},
                            {"_fork_parent_session_id", named_parent(record.json())}}));
}

/// Whether another terminal, or an unattended run, has resumed the session and moved it on. Saving what
/// this terminal remembers would then roll it back.
bool went_on_elsewhere(const LiveSession& live) {
  const auto newest = load_resume_state(live.place, live.id);
  if (!newest || newest->timestamp() <= live.saved_at) return false;
  // The saved history is compared with as many messages from the end of this one. If 10 are saved
  // and they equal the last 10 of 30 here, nothing went on; 12 saved against 10 here cannot be
  // equal, so the session did.
  return newest->history() != live.conversation.history->tail(newest->history().size());
}

/// A turn stores its thread only as it ends, so one that was killed has left its prompt in the history alone.
void keep_unanswered_prompt(const Conversation& conversation) {
  const Json::Array last = conversation.history->tail(1);
  if (last.empty() || !runtime::is_user_prompt(last.front())) return;
  const std::string prompt = last.front()["content"].text();
  runtime::Thread thread = conversation.state->thread();
  // A thread that already ends with this prompt is left alone, or the model would see it twice.
  if (!thread.empty() && thread.back().is_user() && thread.back().text() == prompt) return;
  thread.push_back(runtime::Message::user(prompt));
  conversation.state->set_thread(std::move(thread));
}

// The registry lock covers just the reading of the two pointers. What is later changed through
// them is the agent's own state and history.
Conversation conversation_of(const runtime::AgentPtr& agent) {
  const auto lock = runtime::lock_registry();
  return {agent->state, agent->chat_history};
}

// A failure to save the resume state reaches the caller and stops the handoff, while a failed sync
// does not. The sync is skipped when the live session belongs to another agent.
void save_outgoing(const runtime::AgentPtr& agent, const std::string& cwd, const LivePtr& live) {
  const Conversation conversation = conversation_of(agent);
  save_resume_state(conversation, {cwd, agent->id});
  if (live && live->place.agent_id == agent->id)
    best_effort("sync the runtime with the session", [&] { sync_runtime(*live, conversation); });
}

LivePtr open_incoming(const runtime::AgentPtr& agent, const std::string& cwd) {
  const Conversation conversation = conversation_of(agent);
  runtime::AgentState& state = *conversation.state;
  LivePtr live = load_current_session({cwd, agent->id}).live;
  if (!live) {
    state.erase("_session_id");  // an agent is spawned with its parent's
    return create_session({cwd, agent->id}, conversation);
  }
  // Only an agent with no messages, no session and no assignment is filled from the saved session;
  // another keeps the conversation it has and is merely tied to the session.
  if (conversation.history->empty() && !state.flag("_session_id") && !state.flag("_assignment_id")) {
    const runtime::StatePtr saved = context::prepare_state_for_repl(*live->conversation.state);
    state.merge(saved->read([](const Json& record) { return record; }));
    state.set_thread(saved->thread());
    // Replaced in place, since the agent holds this same history object.
    conversation.history->replace(live->conversation.history->snapshot());
  }
  state.set("_session_id", live->id);
  sync_runtime(*live, conversation);
  return live;
}

}  // namespace

LivePtr switch_resume_session(const SavedSession& chosen, const std::string& cwd, const Conversation& current,
                              const LivePtr& live) {
  const ScopeExit lock = guard(cwd);
  // The id in the state comes first, then that of the live session; with neither it is empty and
  // matches no record.
  const auto record = claim(chosen, cwd, current.state->text("_session_id", live ? live->id : ""));
  if (!record) return nullptr;
  LivePtr successor;
  try {
    persist_session_state(current, {cwd, runtime::get_current_agent_id()}, live);
    best_effort("reset the fresh session's context",
                [&] { reset_fresh_session_context(cwd); });  // a damaged work graph must not stop the resume
    // Has to follow the reset: restoring sets the active work item and imports the tasks, which a
    // later reset would detach again.
    successor = create_session(record->place(), restore_resume_blob(*record));
    if (live) {
      // A copy is closed, so that what closing changes in its fields stays out of the live
      // session, which the handler below saves again if a later step throws.
      LiveSession closing = *live;
      close_session(closing);
    }
  } catch (const std::exception& error) {
    // Undoes the steps in turn: the lease from claim is given back, a successor that was already
    // created is closed, and the old session is saved as still open.
    tools::release_session_lease(cwd, record->identity());
    if (successor) best_effort("close the new session", [&] { close_session(*successor); });
    if (live) best_effort("save the old session", [&] { save_session(*live); });
    console().print_format("[red]Could not restore session: {}[/]", error.what());
    return nullptr;
  }
  release_live_session_lease();
  hold_live_session_lease(*successor);
  // The caller goes on using its own conversation, so that one takes over the restored content and
  // the successor is then pointed at it. Without the second step, later turns would not reach the
  // successor.
  current.refill(successor->conversation);
  successor->conversation = current;
  return successor;
}

Conversation restore_resume_blob(const SavedSession& record) {
  // Checked before anything else, so that a record of another account changes neither work items
  // nor tasks.
  if (!record.is_owned()) throw foundation::accounts::AccountError("Saved task belongs to another account");
  Json::Array messages = record.history();
  if (const std::string& summary = record["older_summary"].str(); !is_blank(summary)) {
    // The summary covers what came before the kept messages, so it goes in front of them.
    messages.insert(messages.begin(), older_summary_message(summary));
  }
  const std::string id = record.identity();
  const std::string& cwd = record["cwd"].str();
  if (const std::string& work_id = record["active_work_id"].str(); !work_id.empty()) {
    best_effort("restore the active work item", [&] { work::set_active_work(work_id, cwd, id); });
  }
  // Unlike the active work item above, a failure here is passed on and ends the resume.
  work::import_session_tasks(record["tasks"].items(), cwd, id);

  const runtime::StatePtr state = context::prepare_state_for_repl(*runtime::AgentState::create(record["state"]));
  stamp_account(*state);
  if (!id.empty()) state->set("_session_id", id);
  // Runs after the state is built, so that the record's lineage replaces whatever the state
  // brought along.
  restore_fork_fields(*state, record);
  return {state, runtime::ChatHistory::create(std::move(messages))};
}

void reset_fresh_session_context(const std::string& cwd) {
  if (work::plan_mode::is_plan_mode()) work::plan_mode::exit_plan_mode();
  work::phases::detach_active_workflow();
  work::detach_active_tasks(cwd);
}

void archive_previous_session(LiveSession& previous) {
  const ScopeExit lock = guard(previous.place.cwd);
  // A session leased by another instance is left entirely to it: nothing is saved and it is not
  // closed.
  if (const auto owner = live_session_lease_owner(previous.place.cwd, previous.id)) {
    return console().print_format("[dim]Leaving session open in another instance (pid {}).[/]", owner->pid);
  }
  // Must come before the checkpoint, which would otherwise store the thread without the prompt. If
  // the session went on elsewhere the checkpoint is skipped, but the session is still closed.
  keep_unanswered_prompt(previous.conversation);
  if (!went_on_elsewhere(previous)) checkpoint_left_session(previous);
  close_session(previous);
}

LivePtr handoff_agent_session(const runtime::AgentPtr& outgoing, const runtime::AgentPtr& incoming,
                              const std::string& cwd, const LivePtr& old_live) {
  // Without a change of agent the old session is returned as it is, with no save and no new lease.
  if (!incoming || incoming == outgoing) return old_live;
  try {
    if (outgoing) save_outgoing(outgoing, cwd, old_live);
    LivePtr live = open_incoming(incoming, cwd);
    hold_live_session_lease(*live);
    return live;
  } catch (const std::exception& error) {
    // Logged and then thrown on, so the caller still has to deal with the failed handoff.
    runtime::add_debug_log({.timestamp = iso_local(),
                            .reply = fmt::format("agent session handoff failed: {}", error.what()),
                            .error = true});
    throw;
  }
}

}  // namespace qorvane::sessions
