#pragma once

#include <optional>
#include <string>

#include "sessions/live_session.hpp"
#include "tools/coordination/leases.hpp"

/// Only one instance may run a session. This process holds the lease of its one live session, and that
/// of a saved one while it takes it over.
namespace qorvane::sessions {

/// Trades the lease held so far for this session's. A refusal or a failure changes nothing.
void hold_live_session_lease(const LiveSession& live);
void release_live_session_lease();
/// Closes the record and releases the lease, also when closing throws. Accepts null.
void close_live_session(const LivePtr& live);

/// The lease of another instance that is still running. `owner_user_id` defaults to the account's.
std::optional<tools::Lease> live_session_lease_owner(const std::string& cwd, const std::string& session_id,
                                                     const std::optional<std::string>& owner_user_id = {});

/// Whether the caller may restore the record. A refusal is printed.
bool acquire_resume_lease(const SavedSession& record);

}  // namespace qorvane::sessions
