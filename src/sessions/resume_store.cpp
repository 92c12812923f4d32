/*
 * Turns a running conversation into JSON records and writes them to its directory's session files.
 * The autosave, checkpoint and fork entry points share save_record, which holds the directory's
 * lock while it turns away a deleted session, has build_resume_payload make the record and passes
 * that to a callback that picks the files. The callback may still change the record, and what it
 * changes is also in the SavedSession that is returned. The short summary for the directory takes
 * a path of its own through save_session_snapshot, and persist_session_state runs it together with
 * the autosave and the live record.
 */
#include "sessions/resume_store.hpp"

#include <fmt/format.h>
#include <sys/time.h>

#include <algorithm>

#include "base/enum_names.hpp"
#include "base/hash.hpp"
#include "base/lists.hpp"
#include "base/utf8.hpp"
#include "context/carry.hpp"
#include "foundation/paths.hpp"
#include "runtime/debug_log.hpp"
#include "runtime/diagnostics.hpp"
#include "runtime/durable_rules.hpp"
#include "runtime/session_id.hpp"
#include "sessions/lifecycle.hpp"
#include "sessions/older_summary.hpp"
#include "sessions/record_file.hpp"
#include "work/tasks.hpp"
#include "work/work_graph.hpp"

namespace qorvane::sessions {
namespace {

// The names stand in the order of the enumerators and are stored as "kind"; SavedSession::is_fork
// and is_checkpoint compare with these very strings.
constexpr EnumNames<ResumeKind, 3> kind_names{{"autosave", "checkpoint", "fork"}};
// Of 200 messages the last 80 are stored whole, and the first 120 go to older_summary.
constexpr size_t kept_messages = 80;
constexpr size_t kept_checkpoints = 20;
constexpr size_t compared_checkpoints = 3;

// The role alone decides, so this takes in more than runtime::is_user_prompt does.
bool is_user(const Json& message) { return message["role"].str() == "user"; }

// Searches from the end and stops at the first match. The result is empty when nothing matches,
// and also when that match is blank: no older one is tried.
template <class Wanted>
std::string last_content(std::span<const Json> messages, Wanted wanted) {
  const auto found = std::find_if(messages.rbegin(), messages.rend(), wanted);
  return found == messages.rend() ? "" : trim((*found)["content"].text());
}

// Each source is tried only when the one before it gave nothing: the last message typed as a
// prompt, the objective, the last user prompt of any sort, then the directory. For /work/app that
// is "Terminal session · app"; for "/", which has no file name, the whole path is used.
std::string title_of(std::span<const Json> messages, const std::string& objective, const std::string& cwd) {
  std::string source = last_content(
      messages, [](const Json& message) { return is_user(message) && message["input_kind"].str() == "prompt"; });
  if (source.empty()) source = trim(objective);
  if (source.empty()) source = last_content(messages, runtime::is_user_prompt);
  if (source.empty()) source = "Terminal session · " + or_default(Path(cwd).filename().native(), cwd);
  return first_chars(collapse_spaces(source), 80);
}

// What one read of the history yields, so that the fields agree with each other while the
// conversation goes on.
struct HistoryDigest {
  std::string title;
  int64_t turn_count = 0;
  std::string older_summary;
  Json::Array recent;
};

// Title and turn count come from the whole history, not from the window that is stored. The window
// is copied because the span is only lent for the read.
HistoryDigest digest_history(const Conversation& conversation, const std::string& cwd) {
  const std::string objective = conversation.state->text("objective");
  return conversation.history->read([&](std::span<const Json> messages) {
    const auto recent = last_items(messages, kept_messages);
    return HistoryDigest{title_of(messages, objective, cwd), count_prompts(messages),
                         older_summary(messages.first(messages.size() - recent.size())),
                         Json::Array(recent.begin(), recent.end())};
  });
}

// Both parent keys receive the same id. The values come from the carried state, so for a new
// branch branch_state must have run on it before.
void add_fork_fields(Json& record, const runtime::AgentState& carried) {
  for (const char* key : {"parent_session_id", "fork_parent_session_id"}) {
    record.set(key, carried.text("_fork_parent_session_id"));
  }
  record.set("branch_name", carried.text("_fork_name"));
}

/// A recent checkpoint of the same session with the same messages.
std::optional<Path> find_equal_checkpoint(const Json& record, const Place& place) {
  const FoundFiles files = find_files(place, FileKind::checkpoint);
  for (const FoundFile& file : first_items(files, compared_checkpoints)) {
    // The header is read first because a whole record can be many megabytes long. A file that
    // cannot be read counts as an empty record and is passed over.
    if (read_session_header(file.path).value_or(Json())["session_id"] != record["session_id"]) continue;
    if (read_record(file.path).value_or(Json())["chat_history"] == record["chat_history"]) return file.path;
  }
  return std::nullopt;
}

void write_checkpoint(const Json& record, const Place& place) {
  const SerializedJson serialized = serialize_session_json(record);
  if (const auto equal = find_equal_checkpoint(record, place)) {
    // Null sets both file times to the present, which marks the equal checkpoint as fresh in place
    // of storing a second copy.
    utimes(equal->c_str(), nullptr);
  } else {
    // The checkpoint is filed under its own random id and so adds a file, while the autosave is
    // filed under the session id and replaces the one before.
    write_record(session_file(place, FileKind::checkpoint, record["id"].str()), serialized);
    write_record(session_file(place, FileKind::autosave, record["session_id"].str()), serialized);
    // Listed after the write, so that the new file counts among the twenty: of 21 files, the one
    // at index 20 goes.
    const FoundFiles files = find_files(place, FileKind::checkpoint);
    for (size_t i = kept_checkpoints; i < files.size(); ++i) remove_file(files[i].path);
  }
  // Done in either case, so this file receives the present record even when an equal checkpoint
  // was only touched.
  write_record(newest_checkpoint_file(place), serialized);
}

/// Turns a record of the parent into that of its new branch.
void turn_into_fork(Json& record, const runtime::AgentState& parent, const Branch& branch) {
  // The branch is made on a clone, because branch_state overwrites the session id and the running
  // parent must keep its own.
  const runtime::StatePtr state = parent.clone();
  branch_state(*state, branch);
  const runtime::StatePtr carried = context::prepare_state_for_repl(*state);
  record.set("session_id", carried->text("_session_id")).set("active_work_id", nullptr);
  record.set("fork_lineage", carried->get("_fork_lineage")).set("state", carried->to_json());
  add_fork_fields(record, *carried);
  // Must follow add_fork_fields, which sets the branch_name that is copied here.
  record.set("fork_name", record["branch_name"]).set("fork_created_at", record["timestamp"]);
  // The tasks go along with the branch, but without the agent ids they had under the parent.
  for (Json& task : record.slot("tasks").mutable_items()) {
    task.erase("owner_agent_id");
    task.erase("parent_agent_id");
  }
}

/// Builds a record and hands it to `write`, all under the directory's lock.
template <class Write>
std::optional<SavedSession> save_record(const Conversation& conversation, const Place& place, ResumeKind kind,
                                        Write write) {
  try {
    // Held from the check for deletion to the last write, so that no other holder of the lock
    // comes between them.
    const ScopeExit lock = guard(place.cwd);
    if (is_deleted(place.cwd, conversation.state->text("_session_id"))) return std::nullopt;
    auto record = build_resume_payload(conversation, place, kind);
    if (!record) return std::nullopt;
    // Comes before the move below, which empties the record.
    write(*record);
    return SavedSession(std::move(*record));
  } catch (const std::exception& error) {
    // An autosave follows the saving of the live record, which has given its own warning.
    if (kind != ResumeKind::autosave) runtime::persist_warn("resume record", error);
    return std::nullopt;
  }
}

// Collects up to eight messages from the end and puts each in front, which restores their order.
// Knowledge entries take up no place: of twelve messages whose last two are knowledge, the third
// to the tenth are kept.
Json::Array recent_turns(const Json::Array& messages) {
  Json::Array turns;
  for (auto at = messages.rbegin(); at != messages.rend() && turns.size() < 8; ++at) {
    if ((*at)["role"].str() == "knowledge") continue;
    turns.insert(turns.begin(), Json::object({{"role", (*at)["role"].str_or("user")},
                                              {"content", clip((*at)["content"].text(), 300, "…")}}));
  }
  return turns;
}

}  // namespace

std::optional<Json> build_resume_payload(const Conversation& conversation, const Place& place, ResumeKind kind) {
  // Comes first because it throws for a state of another account, before anything is gathered from
  // it.
  stamp_account(*conversation.state);
  if (!conversation.has_user_message()) return std::nullopt;
  HistoryDigest history = digest_history(conversation, place.cwd);
  const runtime::StatePtr carried = context::prepare_state_for_repl(*conversation.state);
  const std::string session_id = carried->text("_session_id");
  std::optional<work::WorkItem> work;
  best_effort("read the active work item",
              [&] { work = work::get_active_work(place.cwd, session_id); });  // a damaged graph must not stop a save
  // The clock leads, as RecordWriter asks, and the short members that identify the record follow
  // it closely, within reach of read_session_header. An autosave takes the session id as its id,
  // so an unchanged conversation can give the same record but for the clock, and its write can be
  // skipped; a random id would make each one differ.
  Json record = Json::object({
      {"timestamp", unix_time()},
      {"schema_version", 2},
      {"id", kind == ResumeKind::autosave ? session_id : random_hex(12)},
      {"session_id", session_id},
      {"kind", kind_names.name(kind)},
      {"cwd", place.cwd},
      {"agent_id", or_default(place.agent_id, runtime::primary_agent_id)},
      {"owner_user_id", foundation::account_user_id()},
      {"created_by", carried->get("created_by")},
      {"handoff_from", carried->get("handoff_from")},
      {"title", history.title},
      {"turn_count", history.turn_count},
      {"older_summary", history.older_summary},
      {"durable_rules", runtime::durable_rules::list_rules(place.cwd)},
      {"tasks", work::export_active_tasks(place.cwd, session_id)},
      {"active_work_id", work ? Json(work->id) : Json()},
      {"fork_lineage", carried->get("_fork_lineage")},
  });
  add_fork_fields(record, *carried);
  // The large members go in last, behind those that a header read needs.
  record.set("state", carried->to_json()).set("chat_history", std::move(history.recent));
  return record;
}

void save_resume_state(const Conversation& conversation, const Place& place) {
  save_record(conversation, place, ResumeKind::autosave, [&](const Json& record) {
    write_record(session_file(place, FileKind::autosave, record["session_id"].str()), serialize_session_json(record),
                 {.skip_if_unchanged = true});
  });
}

std::optional<SavedSession> save_resume_checkpoint(const Conversation& conversation, const Place& place) {
  return save_record(conversation, place, ResumeKind::checkpoint,
                     [&](const Json& record) { write_checkpoint(record, place); });
}

void checkpoint_left_session(const LiveSession& left) {
  // The callback runs after build_resume_payload has filled in the tasks, so the list from the
  // earlier record replaces that one before anything is written.
  save_record(left.conversation, left.place, ResumeKind::checkpoint,
              [&](Json& record) { write_checkpoint(record.set("tasks", left.tasks), left.place); });
}

std::optional<SavedSession> save_fork_state(const Conversation& conversation, const Place& place,
                                            const Branch& branch) {
  return save_record(conversation, place, ResumeKind::fork, [&](Json& record) {
    // From here on session_id is the child's, so both files below are named after the child and
    // the parent's autosave stays as it is.
    turn_into_fork(record, *conversation.state, branch);
    const SerializedJson serialized = serialize_session_json(record);
    for (const FileKind kind : {FileKind::fork, FileKind::autosave}) {
      write_record(session_file(place, kind, record["session_id"].str()), serialized);
    }
  });
}

// The object is complete before the merge, so the parent's id is read before the new one takes its
// place. Merging the fields one by one could make the branch its own parent.
void branch_state(runtime::AgentState& state, const Branch& branch) {
  state.merge(Json::object({{"_fork_parent_session_id", runtime::ensure_session_id(state)},
                            {"_session_id", random_hex(16)},
                            {"_fork_lineage", branch.lineage},
                            {"_fork_name", branch.name}}));
}

void save_session_snapshot(const Conversation& conversation, const std::string& cwd) {
  runtime::AgentState& state = *conversation.state;
  // A state that cannot be stamped ends the save with a diagnostic, so the directory's summary is
  // not replaced from it.
  if (!best_effort("stamp the account on the state", [&] { stamp_account(state); })) {
    return runtime::diag("session_snapshot_owner_conflict", Json::object({{"cwd", cwd}}));
  }
  // With fewer than two user messages, the summary that the directory already has stays.
  if (conversation.history->read([](const Json::Array& all) { return std::ranges::count_if(all, is_user); }) < 2)
    return;
  best_effort("save the resume summary", [&] {
    const Json summary = Json::object({{"timestamp", unix_time()},
                                       {"cwd", cwd},
                                       {"owner_user_id", foundation::account_user_id()},
                                       {"session_id", runtime::ensure_session_id(state)},
                                       {"shortTermMemory", last_chars(trim(state.text("shortTermMemory")), 2000)},
                                       {"objective", trim(state.text("objective"))},
                                       {"recent_turns", conversation.history->read(recent_turns)}});
    write_record(directory_file(cwd, ".json"), serialize_session_json(summary));
  });
}

// The live record comes last because its saving may throw: by then the summary and the autosave
// have had their turn.
void persist_session_state(const Conversation& conversation, const Place& place, const LivePtr& live) {
  save_session_snapshot(conversation, place.cwd);
  save_resume_state(conversation, place);
  if (live) sync_runtime(*live, conversation);
}

}  // namespace qorvane::sessions
