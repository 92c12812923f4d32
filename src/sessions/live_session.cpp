#include "sessions/live_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/locked.hpp"
#include "foundation/accounts.hpp"
#include "foundation/identity.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "runtime/exit_reason.hpp"
#include "runtime/session_id.hpp"
#include "sessions/lifecycle.hpp"
#include "sessions/record_file.hpp"
#include "work/tasks.hpp"
#include "work/work_graph.hpp"

namespace qorvane::sessions {
namespace {

std::string this_terminal() { return runtime::safe_id(foundation::terminal_id()); }

Path current_file(const Place& place) { return session_file(place, FileKind::current, this_terminal()); }

/// The older layout had one current file for each directory.
Path shared_current_file(const std::string& cwd) { return directory_file(cwd, "_current.json"); }

std::string status_of(const LiveSession& live) {
  if (live.closed_at) return "closed";
  return live.pending_continuation ? live.last_exit_reason : "idle";
}

Json state_to_save(const LiveSession& live) {
  Json state = live.conversation.state->to_json();
  foundation::accounts::stamp(state, foundation::account_user_id());
  state.set("_session_id", live.id);
  return state;
}

/// All fields before the large ones.
Json leading_fields(const LiveSession& live, const Json& state) {
  const double now = unix_time();
  const int64_t user_messages = live.conversation.history->read([](const Json::Array& messages) {
    return std::ranges::count_if(messages, [](const Json& message) { return message["role"].str() == "user"; });
  });
  return Json::object({
      {"timestamp", now},
      {"updated_at", now},
      {"id", live.id},
      {"session_id", live.id},
      {"kind", "live"},
      {"agent_id", live.place.agent_id},
      {"owner_user_id", live.owner_user_id},
      {"created_by", state["created_by"].str_or(live.owner_user_id)},
      {"handoff_from", state["handoff_from"]},
      {"instance_id", live.terminal_id},
      {"terminal_id", live.terminal_id},
      {"cwd", live.place.cwd},
      {"created_at", live.created_at},
      {"closed_at", live.closed_at},
      {"status", status_of(live)},
      {"objective", live.objective},
      {"active_work_id", live.active_work_id},
      {"last_user_input", live.last_user_input},
      {"last_original_input", live.last_user_input},
      {"last_exit_reason", live.last_exit_reason},
      {"pending_continuation", live.pending_continuation},
      {"turn_count", user_messages},
  });
}

/// Where the history that a live file ended with lies in it, for as long as nothing but appending has changed
/// the history since: the next save copies those bytes instead of serialising the messages again.
struct HistoryOnDisk {
  std::weak_ptr<const runtime::ChatHistory> history;
  uint64_t revision = 0;
  size_t count = 0;
  FileRange messages;
  size_t fingerprint = 0;
};
Locked<std::map<std::string, HistoryOnDisk>> histories_on_disk;

/// The messages of the last save of this file that are still the first of the history, when the file holds
/// them as it was written.
std::optional<HistoryOnDisk> reusable_history(const Path& file, const runtime::HistoryPtr& history, size_t size) {
  const auto known = histories_on_disk.lock();
  const auto found = known->find(file.native());
  if (found == known->end()) return std::nullopt;
  const HistoryOnDisk& memo = found->second;
  if (memo.history.lock() != history || memo.revision != history->revision() || memo.count == 0 || memo.count > size ||
      !memo.messages.stamp || file_stamp(file) != memo.messages.stamp) {
    return std::nullopt;
  }
  return memo;
}

SerializedJson serialize(const LiveSession& live, std::string buffer, const Path& file) {
  const Json state = state_to_save(live);
  const std::string state_text = state.compact();
  RecordWriter writer(leading_fields(live, state), std::move(buffer));
  writer.add_text("state", state_text);
  writer.add_text("agent_state", state_text);
  writer.add_list("tasks", live.tasks);
  const runtime::HistoryPtr& history = live.conversation.history;
  HistoryOnDisk next{.history = history};
  history->read([&](const Json::Array& messages) {
    const auto earlier = reusable_history(file, history, messages.size());
    next.revision = history->revision();
    next.count = messages.size();
    writer.add_list_after("chat_history", earlier ? earlier->messages : FileRange{}, earlier ? earlier->fingerprint : 0,
                          std::span(messages).subspan(earlier ? earlier->count : 0));
  });
  SerializedJson record = writer.finish();
  const auto items = writer.list_items();
  next.messages = {.file = file, .offset = items.begin, .length = items.end - items.begin};
  next.fingerprint = items.fingerprint;
  histories_on_disk.lock()->insert_or_assign(file.native(), std::move(next));
  return record;
}

/// Notes that the file holds the record that `serialize` made for it, as the stamp of what was written says.
void note_written(const Path& file, const FileStamp& stamp) {
  const auto known = histories_on_disk.lock();
  if (const auto found = known->find(file.native()); found != known->end()) found->second.messages.stamp = stamp;
}

/// The same bytes as the file, which holds the record as written, for another file: copied by the system.
SerializedJson copy_of(const Path& file, const FileStamp& stamp, const SerializedJson& record) {
  SerializedJson copy{.fingerprint = record.fingerprint, .cwd = record.cwd, .identity = record.identity};
  copy.reused = {.file = file, .stamp = stamp, .offset = 0, .length = record.size()};
  return copy;
}

LivePtr from_record(Json record) {
  Json history = record.take("chat_history");
  return std::make_shared<LiveSession>(LiveSession{
      .id = runtime::safe_id(record["session_id"].str_or(record["id"].str())),
      .place = {record["cwd"].str(), record["agent_id"].str_or(runtime::primary_agent_id)},
      .conversation = {runtime::AgentState::create(stored_state(record)),
                       runtime::ChatHistory::create(std::move(history.mutable_items()))},
      .owner_user_id = record["owner_user_id"].text(),
      .terminal_id = runtime::safe_id(record["terminal_id"].str_or(this_terminal())),
      .created_at = record["created_at"].as_double(),
      .saved_at = record["timestamp"].as_double(),
      .objective = record["objective"].str(),
      .active_work_id = record["active_work_id"].str(),
      .last_user_input = record["last_original_input"].str_or(record["last_user_input"].str()),
      .last_exit_reason = record["last_exit_reason"].str(),
      .pending_continuation = record["pending_continuation"].truthy(),
      .tasks = record["tasks"].items(),
  });
}

bool is_open_at(const Json& record, const Place& place) {
  return record["cwd"].str() == place.cwd && !record["closed_at"].truthy() &&
         foundation::accounts::owns(record, foundation::account_user_id()) &&
         record["agent_id"].str_or(runtime::primary_agent_id) == place.agent_id &&
         !is_deleted(place.cwd, identity(record));
}

std::optional<Json> recover_latest_live(const Place& place) {
  for (const FoundFile& file : find_files(place, FileKind::live)) {
    auto record = read_record(file.path);
    if (!record || !is_open_at(*record, place)) continue;
    if ((*record)["terminal_id"].str_or((*record)["instance_id"].str()) == this_terminal()) return record;
  }
  return std::nullopt;
}

CurrentSession recover(const Place& place, std::string_view error) {
  const Path file = current_file(place);
  foundation::set_aside(file, {.quiet = true});
  auto record = recover_latest_live(place);
  if (!record) return {.warning = fmt::format("Current session could not be loaded: {}", error)};
  best_effort("save the session record", [&] { write_record(file, serialize_session_json(*record)); });
  return {from_record(std::move(*record)),
          fmt::format("Current session index was unreadable ({}); recovered its live backup.", error)};
}

void remove_if_it_holds(const Path& file, const std::string& session_id) {
  const auto header = read_session_header(file);
  if (header && ((*header)["session_id"].str() == session_id || (*header)["id"].str() == session_id)) remove_file(file);
}

/// A closed record is kept for the conversation it holds. One that never began holds nothing that a resume, a
/// recovery or a deletion reads, and keeping it would leave a file behind for every start.
void forget(const LiveSession& live) {
  const Path file = session_file(live.place, FileKind::live, live.id);
  histories_on_disk.lock()->erase(file.native());
  for (const Path& copy : {file, current_file(live.place), shared_current_file(live.place.cwd)}) {
    remove_if_it_holds(copy, live.id);
  }
}

void find_active_work(LiveSession& live) {
  live.active_work_id = live.conversation.state->text("_work_id", live.active_work_id);
  best_effort("note the active work item", [&] {
    const auto item = work::get_active_work(live.place.cwd, live.id);
    live.active_work_id = item ? item->id : "";
  });
}

}  // namespace

LivePtr create_session(const Place& place, const Conversation& conversation) {
  stamp_account(*conversation.state);
  auto live = std::make_shared<LiveSession>(LiveSession{.id = runtime::ensure_session_id(*conversation.state),
                                                        .place = place,
                                                        .conversation = conversation,
                                                        .owner_user_id = foundation::account_user_id(),
                                                        .terminal_id = this_terminal(),
                                                        .created_at = unix_time(),
                                                        .objective = trim(conversation.state->text("objective"))});
  find_active_work(*live);
  save_session(*live);
  return live;
}

void save_session(const LiveSession& live) {
  if (live.owner_user_id != foundation::account_user_id()) {
    throw foundation::accounts::AccountError("Cannot save another account's task");
  }
  const ScopeExit lock = guard(live.place.cwd);
  if (live.closed_at && live.conversation.history->empty()) return forget(live);
  // The record can be many megabytes. Its buffer is taken in one piece, at the size of the last one,
  // and given back afterwards: kept, it would hold for good what the longest record ever needed.
  thread_local size_t last_size = 0;
  std::string buffer;
  buffer.reserve(last_size + last_size / 8);
  const Path file = session_file(live.place, FileKind::live, live.id);
  SerializedJson record = serialize(live, std::move(buffer), file);
  last_size = record.text.size();
  // One copy on the disk is enough, as the other is recovered from it; and an empty one is no loss. The other
  // is copied while the first is synced.
  FileStamp stamp;
  const Path current = current_file(live.place);
  bool current_done = false;
  const WriteOptions options{.skip_if_unchanged = true,
                             .sync = !live.conversation.history->empty(),
                             .written = &stamp,
                             .also = live.closed_at ? nullptr : &current,
                             .also_done = &current_done};
  bool written = false;
  try {
    written = write_record(file, record, options);
  } catch (const OsError&) {
    if (record.reused.length == 0) throw;
    // The file that the history was to be copied from has changed after all: the whole of it is made again.
    histories_on_disk.lock()->erase(file.native());
    record = serialize(live, {}, file);
    written = write_record(file, record, options);
  }
  if (written) note_written(file, stamp);
  if (live.closed_at) {
    remove_if_it_holds(current, live.id);
    remove_if_it_holds(shared_current_file(live.place.cwd), live.id);
  } else if (!current_done) {
    try {
      write_record(current, written ? copy_of(file, stamp, record) : record, {.skip_if_unchanged = true});
    } catch (const OsError&) {
      if (!written && record.reused.length == 0) throw;
      // Another writer has replaced the file to be copied since: the record is made whole for this one.
      histories_on_disk.lock()->erase(file.native());
      write_record(current, serialize(live, {}, file), {.skip_if_unchanged = true});
    }
  }
}

void close_session(LiveSession& live) {
  const ScopeExit lock = guard(live.place.cwd);
  live.closed_at = unix_time();
  live.pending_continuation = false;
  save_session(live);
}

void sync_runtime(LiveSession& live, const Conversation& conversation, const SyncOptions& options) {
  stamp_account(*conversation.state);
  const ScopeExit lock = guard(live.place.cwd);
  live.conversation = conversation;
  live.objective =
      or_default(trim(options.objective), or_default(trim(conversation.state->text("objective")), live.objective));
  if (options.last_user_input) live.last_user_input = *options.last_user_input;
  if (options.exit_reason) {
    live.last_exit_reason = *options.exit_reason;
    live.pending_continuation = runtime::is_continuable_reason(*options.exit_reason);
  }
  live.tasks = work::export_active_tasks(live.place.cwd, live.id);
  find_active_work(live);
  save_session(live);
}

CurrentSession load_current_session(const Place& place) {
  const Path file = current_file(place);
  if (const Path shared = shared_current_file(place.cwd);
      place.agent_id == runtime::primary_agent_id && !path_exists(file) && path_exists(shared)) {
    best_effort("move a shared session file", [&] { rename_path(shared, file); });
  }
  if (!path_exists(file)) return {};
  Json record;
  try {
    record = Json::parse(read_bytes(file));
  } catch (const Error& error) {
    return recover(place, error.what());
  }
  if (!record.is_object()) return recover(place, "not a JSON object");
  return {is_open_at(record, place) ? from_record(std::move(record)) : nullptr};
}

SavedSession as_saved(const LiveSession& live) {
  Json state = state_to_save(live);
  Json record = leading_fields(live, state);
  record.set("state", std::move(state)).set("tasks", live.tasks);
  record.set("chat_history", live.conversation.history->snapshot());
  return SavedSession(std::move(record));
}

}  // namespace qorvane::sessions
