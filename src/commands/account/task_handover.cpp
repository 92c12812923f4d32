/*
 * Copies a task into a new session of the current account and makes it the current conversation,
 * from a handoff envelope or from an ownerless session file. Both paths build a record, move to
 * the primary agent, take the session's lease, save under a lock and then activate. The lease must
 * be held before the save, and is given back unless the session ended up current. Ownership is
 * recorded by a claim on the envelope or by a receipt file, and repeating the operation for the
 * same account finds the session saved earlier instead of making another.
 */
#include "commands/account/task_handover.hpp"

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/sort.hpp"
#include "bridge/handoff/envelope.hpp"
#include "bridge/handoff/exchange.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "commands/restart.hpp"
#include "commands/sessions/conversation.hpp"
#include "foundation/accounts.hpp"
#include "foundation/file_lock.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "runtime/current_agent.hpp"
#include "sessions/files.hpp"
#include "sessions/lease.hpp"
#include "sessions/lifecycle.hpp"
#include "sessions/record_file.hpp"
#include "sessions/task_handoff.hpp"
#include "tools/coordination/leases.hpp"
#include "tui/console.hpp"

namespace qorvane::commands {
namespace {

namespace handoff = bridge::handoff;
using foundation::accounts::AccountError;
using tui::console;

/// The task goes to the primary agent, which is switched to first when another one is current.
void require_primary(ReplContext& repl) {
  // The switch goes through the ordinary command and may not succeed, so the agent is read again
  // afterwards. Callers build paths and records from the current agent id and must not go on with
  // another one.
  if (runtime::get_current_agent_id() != runtime::primary_agent_id && is_offered("/agent"))
    handle_meta_command("/agent primary", repl);
  if (runtime::get_current_agent_id() != runtime::primary_agent_id)
    throw AccountError("Select /agent primary before accepting a task");
}

// save_received and activate both take the path from here, so the session that is opened is the
// file that was checked or written.
Path resume_path(const Json& record) {
  return sessions::session_file({.cwd = record["cwd"].str(), .agent_id = record["agent_id"].str()},
                                sessions::FileKind::autosave, record["session_id"].str());
}

/// Writes the received record, or finds the same one saved before. The source is never touched.
Json save_received(const Json& record) {
  const std::string cwd = record["cwd"].str();
  // Held until return, so the deletion check, the search for an existing file and the write happen
  // under one guard.
  const ScopeExit lock = sessions::guard(cwd);
  if (sessions::is_deleted(cwd, sessions::identity(record)))
    throw AccountError("This received task was deleted; create a new handoff");
  const Path path = resume_path(record);
  // An existing file is returned and not overwritten, which keeps the work done in it since it was
  // first received. It must be readable, belong to this account and carry the same cwd and session
  // id; otherwise it counts as a conflict.
  if (entry_exists(path)) {
    const std::optional<Json> existing = sessions::read_record(path);
    if (!existing || !foundation::accounts::owns(*existing, foundation::account_user_id()) ||
        (*existing)["cwd"].str() != cwd || (*existing)["session_id"].str() != record["session_id"].str())
      throw AccountError("Received task conflicts with an existing session");
    return *existing;
  }
  if (!sessions::write_record(path, sessions::serialize_session_json(record)))
    throw AccountError("Could not save the received task");
  return record;
}

// Compares session ids instead of trusting the result of activate, which is also false when the
// session was current already. In that case the lease is in use and has to stay.
void release_if_inactive(const ReplContext& repl, const Json& record) {
  if (repl.state->text("_session_id") != record["session_id"].str())
    tools::release_session_lease(record["cwd"].str(), record["session_id"].str());
}

// False also when the session is current already, so accept_handoff does not start another turn in
// it.
bool activate(ReplContext& repl, const Json& record) {
  if (repl.state->text("_session_id") == record["session_id"].str()) {
    console().print("[dim]This received task is already current.[/]");
    return false;
  }
  return switch_conversation(repl, sessions::SavedSession(record, resume_path(record)));
}

Path legacy_sessions_dir() { return foundation::root_home() / "sessions"; }

// The NUL keeps the two parts apart: without it "/a" with "bc" and "/ab" with "c" would both hash
// "/abc". The account is not part of the key, so all accounts meet at the same receipt.
std::string claim_key(const Path& cwd, const std::string& source_id) {
  return sha256_hex(cwd.string() + std::string(1, '\0') + source_id);
}

}  // namespace

bool accept_handoff(ReplContext& repl, const std::string& handoff_id, const Path& cwd) {
  if (!account_idle()) return false;
  const std::string user = foundation::account_user_id();
  Json record;
  {
    // Covers everything from reading the holder to appending the claim, so the holder cannot
    // change in between for others who take this guard. It is released before the conversation is
    // switched.
    const ScopeExit lock = handoff::guard(handoff_id, cwd);
    const Json envelope = handoff::load(handoff_id, cwd);
    if (handoff::foreign_repo(envelope, cwd))
      throw handoff::HandoffError("Open the source repository before accepting this task");
    const handoff::Projection seen = handoff::project(envelope);
    if (seen.status == "closed") throw handoff::HandoffError("This handoff is closed; reopen it before accepting");
    // A task held by this same account passes, which allows accepting it again; the claim further
    // down is then skipped.
    if (!seen.holder.empty() && seen.holder != user)
      throw handoff::HandoffError("Another account holds this task; it must release it first");
    record = sessions::task_handoff::continuation(envelope, user, cwd.string());
    require_primary(repl);
    if (!sessions::acquire_resume_lease(sessions::SavedSession(record))) return false;
    try {
      // The stored record replaces the fresh continuation, so a repeated accept resumes what was
      // saved, and the claim names that session.
      record = save_received(record);
      if (seen.holder.empty())
        handoff::append(handoff_id, "claim", user, "", Json::object({{"session_id", record["session_id"]}}), cwd);
    } catch (...) {
      // A failed save or claim must not leave the lease behind. A session file already written
      // stays, and the next accept can pick it up.
      release_if_inactive(repl, record);
      throw;
    }
  }
  const bool active = activate(repl, record);
  release_if_inactive(repl, record);
  if (active) {
    console().print("[green]Task accepted into a new session for this account.[/]");
    if (!repl.continue_turn) {
      console().print("[dim]Task is ready. Enter /continue to begin.[/]");
    } else {
      repl.continue_turn(repl,
                         "Continue the accepted handoff's remaining work. First verify the workspace and environment "
                         "described in its checkpoint.");
    }
  }
  return active;
}

std::vector<Json> legacy_tasks(const Path& cwd) {
  const Json deleted =
      foundation::load_json(legacy_sessions_dir() / (sha256_hex(cwd.string()).substr(0, 16) + "_deleted.json"));
  // No readable list of deleted ids means that nothing is filtered out.
  const Strings gone = deleted.is_array() ? deleted.strings() : Strings{};
  std::map<std::string, Json> newest;
  for (const Path& file : list_dir(legacy_sessions_dir())) {
    if (file.extension() != ".json" || is_link(file) || !is_file(file)) continue;
    const std::optional<Json> record = sessions::read_record(file);
    if (!record || !record->is_object() || (*record)["cwd"].str() != cwd.string()) continue;
    // A record with an owner already belongs to an account, and one without chat history has
    // nothing to continue.
    if ((*record)["owner_user_id"].truthy() || !(*record)["chat_history"].is_array() ||
        (*record)["chat_history"].empty())
      continue;
    const std::string id = sessions::identity(*record);
    if (id.empty() || has_item(gone, id)) continue;
    // One record is kept for each id. Files with timestamps 5 and 9 leave the 9, in whichever
    // order they are listed; on a tie the first one found stays.
    auto [at, fresh] = newest.try_emplace(id, *record);
    if (!fresh && (*record)["timestamp"].as_double() > at->second["timestamp"].as_double()) at->second = *record;
  }
  std::vector<Json> tasks;
  for (auto& [id, record] : newest) {
    // Carries the id the map was keyed by, which adopt_legacy matches against and drops from its
    // copy.
    record.set("_effective_id", id);
    tasks.push_back(std::move(record));
  }
  stable_sort_by(tasks, [](const Json& record) { return record["timestamp"].as_double(); }, std::greater<>());
  return tasks;
}

bool adopt_legacy(ReplContext& repl, const std::string& source_id, const Path& cwd) {
  const std::string user = foundation::account_user_id();
  if (user.empty()) throw AccountError("Select an account before adopting a legacy task");
  if (!account_idle()) return false;
  std::optional<Json> source;
  for (const Json& record : legacy_tasks(cwd))
    if (record["_effective_id"].str() == source_id) source = record;
  if (!source) throw AccountError("Unknown legacy task; use /account legacy");
  if (sessions::live_session_lease_owner(cwd.string(), source_id, std::string()))
    throw AccountError("The legacy task is still running in another CLI");

  const std::string key = claim_key(cwd, source_id);
  const Path receipts = foundation::root_home() / "accounts" / "legacy_claims";
  Json record;
  {
    const ScopeExit lock = foundation::guard(receipts / (key + ".lock"));
    const Path receipt_path = receipts / (key + ".json");
    // A receipt of the same account lets the adoption be repeated, for example after a save that
    // failed. One that cannot be read stops it, because the owner is then unknown.
    if (entry_exists(receipt_path)) {
      const Json receipt = foundation::load_json(receipt_path);
      if (!receipt.is_object() || receipt["owner_user_id"].str().empty())
        throw AccountError("Legacy ownership record is unreadable; adoption cancelled");
      if (receipt["owner_user_id"].str() != user)
        throw AccountError("This legacy task has already been adopted by another account");
    }
    require_primary(repl);
    // Derived from account and source, not random: adopting the same task again gives the same id,
    // so save_received returns the earlier copy.
    const std::string id =
        sha256_hex(user + std::string(1, '\0') + "legacy" + std::string(1, '\0') + key).substr(0, 32);
    const Json from = Json::object({{"legacy", true}, {"session_id", source_id}});
    record = *source;
    // The copy starts as a session of its own, without links to the work or the parents of the
    // source.
    for (const char* gone : {"_path", "_effective_id", "active_work_id", "parent_session_id", "fork_parent_session_id"})
      record.erase(gone);
    Json state = sessions::stored_state(*source).is_object() ? sessions::stored_state(*source) : Json::object();
    // The id in the state must equal the record's session_id, because activate and
    // release_if_inactive compare the two.
    state.set("_session_id", id);
    state.set("owner_user_id", user);
    state.set("created_by", "");
    state.set("handoff_from", from);
    state.set("_fork_lineage", Json::array());
    record.erase("agent_state");
    record.merge(Json::object({{"id", id},
                               {"session_id", id},
                               {"cwd", cwd.string()},
                               {"kind", "autosave"},
                               {"timestamp", unix_time()},
                               {"agent_id", runtime::get_current_agent_id()},
                               {"owner_user_id", user},
                               {"created_by", ""},
                               {"handoff_from", from},
                               {"state", state},
                               {"fork_lineage", Json::array()}}));
    // Nothing has been written yet, so giving up here leaves the task unclaimed.
    if (!sessions::acquire_resume_lease(sessions::SavedSession(record))) return false;
    try {
      // The claim comes first: a session is never saved for an adoption that could not be claimed.
      foundation::save_json_atomic(receipt_path, Json::object({{"owner_user_id", user}, {"session_id", id}}),
                                   {.mode = 0600, .account_independent = true});
      record = save_received(record);
    } catch (...) {
      release_if_inactive(repl, record);
      throw;
    }
  }
  const bool active = activate(repl, record);
  release_if_inactive(repl, record);
  console().print("[green]Legacy task adopted; its original files are preserved.[/]");
  return active;
}

}  // namespace qorvane::commands
