#pragma once

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/scope.hpp"

namespace qorvane::foundation {

QORVANE_ERROR(LockOrderError, Error);

enum class LockRank { store = 10, session = 20, claim = 30 };

/// Holds the lock file `path`, against other threads and other processes, until the scope ends on
/// the same thread. Re-entrant. Waits without a time-out; what rules out dead-locks is that a thread
/// may only go up, by rank and then by real path. Throws LockOrderError and OsError.
ScopeExit guard(const Path& path, LockRank rank = LockRank::store);

}  // namespace qorvane::foundation
