/*
 * Builds the state that follows a turn from an explicit list of keys, so whatever is not named
 * here is left behind. Histories and lists are cut to their newest or first entries, texts are
 * trimmed, and the remaining values are converted to a fixed type. The session id has to be
 * settled in the old state first, because the record copies it from there; the task directory and
 * the thread are added to the new state afterwards.
 */
#include "context/carry.hpp"

#include <algorithm>

#include "base/lists.hpp"
#include "context/terminal_history.hpp"
#include "foundation/paths.hpp"
#include "runtime/context_budget.hpp"
#include "runtime/session_id.hpp"
#include "runtime/short_memory.hpp"

namespace qorvane::context {
namespace {

// Of 12 carried history rows, the newest 5 are meant to stay verbatim; the others may be
// compacted.
constexpr size_t carried_history_rows = 12;
constexpr size_t verbatim_history_rows = 5;
constexpr size_t carried_files_seen = 20;
constexpr size_t carried_stale_memories = 50;

// Takes the whole list when `count` exceeds its length, as the default does.
Strings first_texts(const Json& list, size_t count = SIZE_MAX) {
  Strings texts;
  for (size_t i = 0; i < std::min(count, list.items().size()); ++i) texts.push_back(list[i].text());
  return texts;
}

Json carried_record(const Json& state, int64_t last_output_chars) {
  // Just the paths matter from here on: each value is replaced by true.
  Json triggered = Json::object();
  for (const std::string& path : state["_budget_triggered"].keys()) triggered.set(path, true);
  Json record = Json::object({
      {"shortTermMemory", runtime::trim_short_term_memory(state["shortTermMemory"].str())},
      {"handoff_from", state["handoff_from"]},
      {"lastReply", ""},
      {"lastOutput", runtime::trim_text(state["lastOutput"].str(), last_output_chars)},
      {"terminalHistory",
       microcompact_history(only_last(state["terminalHistory"].items(), carried_history_rows), verbatim_history_rows)},
      {"objective", trim(state["objective"].str())},
      {"_files_seen", only_last(state["_files_seen"].items(), carried_files_seen)},
      {"_fork_lineage", runtime::normalize_fork_lineage(state["_fork_lineage"])},
      {"_fork_name", runtime::normalize_fork_name(state["_fork_name"].str())},
      {"_fork_parent_session_id", trim(state["_fork_parent_session_id"].str())},
      {"_stale_memories", first_texts(state["_stale_memories"], carried_stale_memories)},
      {"_budget_triggered", std::move(triggered)},
      {"_budget_compressed_paths", first_texts(state["_budget_compressed_paths"])},
  });
  // A state without an owner or creator gets the current account's user id.
  for (const char* key : {"owner_user_id", "created_by"})
    record.set(key, state[key].str_or(foundation::account_user_id()));
  for (const char* key : {"_session_id", "_thread_summary", "_budget_report_sig"}) record.set(key, state[key].str());
  for (const char* key : {"_compact_background_at", "_mem_idle_at"}) record.set(key, state[key].as_double());
  for (const char* key :
       {"_request_overhead_tokens", "_system_prompt_chars", "_thread_call_seq", "_step_counter", "_mem_idle_mark"}) {
    record.set(key, state[key].as_int());
  }
  for (const char* key : {"_pager", "_pager_msgs", "_pager_walk", "_term_scroll"})
    record.set(key, Json::from_members(state[key].members()));
  return record;
}

}  // namespace

runtime::StatePtr prepare_state_for_repl(runtime::AgentState& state) {
  runtime::ensure_session_id(state);
  // Read before the record is built, because the cap depends on the live state; the last output
  // may be twice as long as a tool result.
  const int64_t last_output_chars = 2 * runtime::tool_result_chars("", &state);
  runtime::StatePtr carried = runtime::AgentState::create(
      state.read([&](const Json& record) { return carried_record(record, last_output_chars); }));
  carried->set("_task_cwd", runtime::task_directory(state));
  // The thread is handed over with no limit applied here, unlike the terminal history.
  carried->set_thread(state.thread());
  return carried;
}

}  // namespace qorvane::context
