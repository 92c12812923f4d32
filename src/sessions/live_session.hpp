#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sessions/saved_session.hpp"

/// The record of the conversation that a terminal has open. It is saved twice: under its own id, and
/// as the terminal's current session. Every writer here throws OsError and AccountError.
namespace qorvane::sessions {

struct LiveSession {
  std::string id;
  Place place;
  /// Shared with the running conversation, so that saving copies no history.
  Conversation conversation;
  std::string owner_user_id;
  std::string terminal_id;
  double created_at = 0;
  double saved_at = 0;  ///< of the file it was loaded from
  std::optional<double> closed_at;
  std::string objective;
  std::string active_work_id;
  std::string last_user_input;
  std::string last_exit_reason;
  bool pending_continuation = false;  ///< `/continue` can pick up the last turn
  Json::Array tasks;
};
using LivePtr = std::shared_ptr<LiveSession>;

/// Makes and saves a record. The state is stamped with the account and given a session id.
LivePtr create_session(const Place& place, const Conversation& conversation);
void save_session(const LiveSession& live);
/// The record stays on disk, but is no longer the terminal's current one; that of a conversation that never
/// began is removed.
void close_session(LiveSession& live);

/// What is left out keeps its value.
struct SyncOptions {
  std::string objective;  ///< blank: the state's
  std::optional<std::string> last_user_input;
  std::optional<std::string> exit_reason;
};
/// Brings the record up to date with the conversation, its open tasks and its work item, and saves it.
void sync_runtime(LiveSession& live, const Conversation& conversation, const SyncOptions& options = {});

struct CurrentSession {
  LivePtr live;         ///< null when this terminal has none open there
  std::string warning;  ///< what to tell the user about a damaged file
};
/// A damaged file is moved aside and replaced by the session's other copy.
CurrentSession load_current_session(const Place& place);

/// The record as something to resume.
SavedSession as_saved(const LiveSession& live);

}  // namespace qorvane::sessions
