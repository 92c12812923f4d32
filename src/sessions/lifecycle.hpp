#pragma once

#include <set>
#include <string>

#include "base/json.hpp"
#include "base/scope.hpp"

/// What keeps a deleted session from coming back: a lock and a list for each working directory.
namespace qorvane::sessions {

/// Held for every write, deletion, lease and switch in the directory. Re-entrant.
ScopeExit guard(const std::string& cwd);

/// The name under which a stored record is leased, deleted and placed in its tree. May be empty.
std::string identity(const Json& record);
/// The session that a stored record says it was forked from.
std::string named_parent(const Json& record);
/// Whether it is a fork of the first record version, which kept its parent's session id.
bool is_legacy_fork(const Json& record);

/// False when the list cannot be read.
bool is_deleted(const std::string& cwd, const std::string& session_identity);
/// Call it under `guard` and before removing any file. Throws OsError, also when the list cannot be
/// read: writing it anew would bring its sessions back.
void mark_deleted(const std::string& cwd, const std::set<std::string>& ids);

}  // namespace qorvane::sessions
