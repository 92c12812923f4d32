#pragma once

#include <optional>
#include <string>

#include "sessions/saved_session.hpp"

/// Deleting saved sessions, and retiring the expired ones: first to a sidecar, a week later for good.
namespace qorvane::sessions {

enum class DeleteScope {
  record,  ///< only the files that hold this one snapshot
  tree,    ///< its session and all forked from it, never to be written again
};

/// Throws ValueError for a record of another account or directory, and Error while an affected session
/// is open, here or elsewhere; nothing is touched then.
void delete_resume_state(const std::string& cwd, const SavedSession& record, DeleteScope scope);

/// Removes the old sidecars of a directory, or of all. Returns their number. What a killed process
/// left half written goes too.
int purge_recycled_session_files(const std::optional<std::string>& cwd = {});

/// Removes the records of this account's conversations that never began: closed ones, and open ones that no
/// running instance holds and that nobody has saved for `settled`, which an instance that was ended left on a
/// terminal that may never come back to archive them. Returns their number.
int remove_empty_sessions(Seconds settled = std::chrono::minutes(10));

}  // namespace qorvane::sessions
