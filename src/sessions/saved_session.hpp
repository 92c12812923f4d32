#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/text.hpp"
#include "runtime/chat_history.hpp"
#include "runtime/state.hpp"
#include "sessions/files.hpp"

namespace qorvane::sessions {

/// A running conversation. Both members are handles, shared with whoever runs it.
struct Conversation {
  runtime::StatePtr state = runtime::AgentState::fresh();
  runtime::HistoryPtr history = runtime::ChatHistory::create();

  /// Shell lines count too.
  bool has_user_message() const;
  /// Takes over the content of `other`, for all holders of these handles to see.
  void refill(const Conversation& other) const;
};

/// A stored conversation: an autosave, a checkpoint or a fork. Any field may be missing, as other
/// versions and other programs write them too, and entries of the history that are no messages are left
/// out. Immutable; copies share the record.
class SavedSession {
 public:
  explicit SavedSession(Json record, Path path = {});

  const Json& json() const { return *record_; }
  const Json& operator[](std::string_view key) const { return json()[key]; }
  /// The file it was listed from; empty for any other record.
  const Path& path() const { return path_; }

  const std::string& kind() const { return json()["kind"].str(); }
  bool is_fork() const { return kind() == "fork"; }
  bool is_checkpoint() const { return kind() == "checkpoint"; }
  double timestamp() const { return json()["timestamp"].as_double(); }
  const Json::Array& history() const { return json()["chat_history"].items(); }
  /// "just now", "5 min ago", ...
  std::string age() const;
  Place place() const;
  std::string identity() const;
  Strings lineage() const;
  std::string branch_name() const;
  int64_t turn_count() const;
  bool is_owned() const;

 private:
  std::shared_ptr<const Json> record_;
  Path path_;
};

/// The messages in which the user asked the model something.
int64_t count_prompts(std::span<const Json> history);
/// Marks the state as the active account's. Throws AccountError when it is another's.
void stamp_account(runtime::AgentState& state);
/// The agent state of a stored record, under either of its names.
const Json& stored_state(const Json& record);
std::string format_time_ago(double timestamp);

}  // namespace qorvane::sessions
