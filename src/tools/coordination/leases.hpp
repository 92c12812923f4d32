#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "base/scope.hpp"

/// Session leases keep two live instances from running one saved conversation. Failures are returned.
namespace qorvane::tools {

struct Lease {
  std::string instance_id;
  pid_t pid = 0;
  double acquired_at = 0;
  /// The owner's start in clock ticks since boot; 0 in leases written without it.
  int64_t started = 0;

  /// Judged by the start time where the lease has one, so that neither a zombie nor a process that
  /// took over the id counts; else by a live process with a command line.
  bool owner_alive() const;
  bool is_ours() const;
};

struct LeaseResult {
  bool ok = false;
  std::optional<Lease> owner;  ///< the live instance that holds it instead
  std::string error;           ///< set when the attempt itself failed
  bool took_over = false;      ///< a dead owner's lease was replaced
};

/// Succeeds also when this instance holds the lease already.
LeaseResult acquire_session_lease(const Path& cwd, std::string_view session_id);
/// Never deletes another instance's lease.
void release_session_lease(const Path& cwd, std::string_view session_id);
void release_all_leases();

/// For readers that only want to know the owner. `owner_user_id` defaults to the account's.
Path session_lock_path(const Path& cwd, std::string_view session_id,
                       const std::optional<std::string>& owner_user_id = {});
std::optional<Lease> read_lease(const Path& path);

/// Holds the lock under which every lease in one working directory's folder changes. This one throws.
ScopeExit claim_leases(const Path& folder);

}  // namespace qorvane::tools
