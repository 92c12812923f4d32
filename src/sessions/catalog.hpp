#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sessions/saved_session.hpp"

/// Finding saved conversations. Damaged, foreign, deleted and expired ones are passed over. No lock is
/// taken, as writers replace whole files.
namespace qorvane::sessions {

/// How long a saved conversation is offered.
inline constexpr Seconds max_saved_age = 7 * 24h;
/// A file unchanged for this long cannot hold one that is still offered.
inline constexpr Seconds max_file_age = max_saved_age + 1h;

/// Newest first; records of equal content appear once.
std::vector<SavedSession> list_resume_states(const Place& place);
/// The session's newest state: its autosave or, when that has lost its messages, its newest checkpoint that
/// has them.
std::optional<SavedSession> load_resume_state(const Place& place, const std::string& session_id);
/// What `--resume` names: a session id or its beginning, a position in the list, or the newest.
std::optional<SavedSession> find_by_selector(const Place& place, const std::string& selector);

struct ResumeSummary {
  int64_t turn_count = 0;
  double timestamp = 0;
};
/// Cheap enough for every start: it reads the beginnings of a few files.
std::optional<ResumeSummary> latest_resume_summary(const Place& place);

}  // namespace qorvane::sessions
