/*
 * Takes and gives back the leases that keep two instances from running one session. A lease is
 * taken under the directory's lock and after a look at the deleted list. Deletion holds the same
 * lock while it checks leases and marks sessions, so neither can slip in between the other's
 * steps. The lease of the live session is remembered in live_lease, which the release function
 * empties.
 */
#include "sessions/lease.hpp"

#include "base/locked.hpp"
#include "sessions/lifecycle.hpp"
#include "tui/console.hpp"

namespace qorvane::sessions {
namespace {

using tui::console;

struct HeldLease {
  std::string cwd;
  std::string session_id;

  bool operator==(const HeldLease&) const = default;
};
// An empty session id means that no lease is held.
Locked<HeldLease> live_lease;

bool refuse(std::string_view reason, std::string_view style = "yellow") {
  console().print_text(reason, style);
  return false;
}

bool refuse_unlocked(std::string_view error) {
  return refuse(fmt::format("Could not lock the saved session: {}", error), "red");
}

bool lease_saved(const std::string& cwd, const std::string& session_id) {
  const ScopeExit lock = guard(cwd);
  if (is_deleted(cwd, session_id)) return refuse("This saved session was deleted. Refresh the picker.");
  // A record without an identity has nothing to lease and may be restored.
  if (session_id.empty()) return true;
  const tools::LeaseResult lease = tools::acquire_session_lease(cwd, session_id);
  // An error means that the lease could not be tried. Without one, a refusal means that another
  // instance holds it.
  if (!lease.error.empty()) return refuse_unlocked(lease.error);
  return lease.ok ||
         refuse(fmt::format("This session is already open in another running instance (pid {}). Resuming it here would "
                            "make two instances write the same session and overwrite each other's progress. Not "
                            "resuming.",
                            lease.owner ? std::to_string(lease.owner->pid) : "?"));
}

}  // namespace

void hold_live_session_lease(const LiveSession& live) {
  const HeldLease wanted{live.place.cwd, live.id};
  // The usual case, which needs neither lock nor disk.
  if (live_lease.get() == wanted) return;
  best_effort("take the session lease", [&] {
    const ScopeExit lock = guard(wanted.cwd);
    // The new lease is won before the old one is given up, so a refusal leaves the old one in
    // place.
    if (is_deleted(wanted.cwd, live.id) || !tools::acquire_session_lease(wanted.cwd, live.id).ok) return;
    // Must come before the set: the release empties live_lease and would otherwise give back the
    // new lease.
    release_live_session_lease();
    live_lease.set(wanted);
  });
}

void release_live_session_lease() {
  // Reading and clearing are one step, so a second call finds an empty id and does nothing.
  if (const HeldLease held = live_lease.exchange({}); !held.session_id.empty()) {
    tools::release_session_lease(held.cwd, held.session_id);
  }
}

void close_live_session(const LivePtr& live) {
  if (!live) return;
  // Declared before the closing, so the lease lasts until the record is closed.
  const ScopeExit release(release_live_session_lease);
  close_session(*live);
}

std::optional<tools::Lease> live_session_lease_owner(const std::string& cwd, const std::string& session_id,
                                                     const std::optional<std::string>& owner_user_id) {
  const auto lease = tools::read_lease(tools::session_lock_path(cwd, session_id, owner_user_id));
  return lease && !lease->is_ours() && lease->owner_alive() ? lease : std::nullopt;
}

bool acquire_resume_lease(const SavedSession& record) {
  if (!record.is_owned()) return refuse("This task belongs to another account. Accept a handoff instead.");
  try {
    // A record that names no directory is taken to belong to the current one.
    return lease_saved(record["cwd"].str_or(current_dir().native()), record.identity());
  } catch (const std::exception& error) {
    return refuse_unlocked(error.what());
  }
}

}  // namespace qorvane::sessions
