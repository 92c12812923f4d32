/*
 * Stores a small JSON file for each leased session, in a folder per working directory, naming the
 * process that runs the session. Acquiring and releasing both take the folder's claim lock first,
 * then read the file and decide by its owner, because that decision holds only while the lock
 * does. Acquired paths are also kept in held_leases, so that they can all be released together.
 */
#include "tools/coordination/leases.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <set>

#include "base/hash.hpp"
#include "base/locked.hpp"
#include "base/process.hpp"
#include "base/regex.hpp"
#include "foundation/file_lock.hpp"
#include "foundation/identity.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "terminal/process_table.hpp"
#include "tools/coordination/registration.hpp"

namespace qorvane::tools {
namespace {

constexpr size_t max_session_id_chars = 64;

Locked<std::set<Path>> held_leases;

/// The prefix keeps accounts apart in a folder that they share.
std::string lease_key(std::string_view session_id, const std::string& user_id) {
  // The id becomes a plain file name, so that a slash in it does not make a subfolder: "a/b" gives
  // "a-b".
  static const Regex unsafe("[^A-Za-z0-9_-]");
  const std::string id = unsafe.replace(session_id, "-").substr(0, max_session_id_chars);
  return id.empty() || user_id.empty() ? id : sha256_hex(user_id).substr(0, 16) + "__" + id;
}

void write_lease(const Path& path) {
  Json record = Json::object(
      {{"instance_id", foundation::process_instance_id()}, {"pid", ::getpid()}, {"acquired_at", unix_time()}});
  // Without start ticks the field is left out and reads back as 0, which sends owner_alive to its
  // weaker check.
  if (const auto started = terminal::start_ticks(::getpid())) record.set("started", *started);
  in_state_directory(path.parent_path(), [&] { write_atomic(path, record.dump(), {.mode = 0600, .sync = false}); });
}

void release(const Path& path) {
  best_effort("release a lease", [&] {
    const ScopeExit claim = claim_leases(path.parent_path());
    // The file is read again under the lock, since another instance may have taken the session
    // over in the meantime.
    if (const auto lease = read_lease(path); lease && lease->is_ours()) remove_file(path);
  });
  held_leases.lock()->erase(path);
}

}  // namespace

bool Lease::owner_alive() const {
  if (pid <= 0) return false;
  if (started > 0) return terminal::start_ticks(pid) == started;
  return terminal::process_stat(pid) && try_read_bytes(fmt::format("/proc/{}/cmdline", pid), 1).value_or("") != "";
}
bool Lease::is_ours() const { return instance_id == foundation::process_instance_id(); }

LeaseResult acquire_session_lease(const Path& cwd, std::string_view session_id) try {
  if (session_id.empty()) return {.error = "empty session id"};
  const Path path = session_lock_path(cwd, session_id);
  const ScopeExit claim = claim_leases(path.parent_path());
  const auto existing = read_lease(path);
  const bool ours = existing && existing->is_ours();
  if (!ours && existing && existing->owner_alive()) return {.owner = existing};
  // A lease that is already ours is not rewritten and keeps its acquired_at. A file without a JSON
  // object counts as no lease: it is written over, and took_over stays false.
  if (!ours) write_lease(path);
  held_leases.lock()->insert(path);
  return {.ok = true, .took_over = existing && !ours};
} catch (const std::exception& error) {
  return {.error = error.what()};
}

void release_session_lease(const Path& cwd, std::string_view session_id) {
  if (!session_id.empty()) release(session_lock_path(cwd, session_id));
}

void release_all_leases() {
  // release erases from held_leases while this loop runs, so the loop has to walk a copy of the
  // set.
  for (const Path& path : held_leases.get()) release(path);
}

Path session_lock_path(const Path& cwd, std::string_view session_id, const std::optional<std::string>& owner_user_id) {
  const std::string key = lease_key(session_id, owner_user_id.value_or(foundation::account_user_id()));
  return foundation::session_locks_dir() / cwd_hash(cwd) / (key + ".lock");
}

std::optional<Lease> read_lease(const Path& path) {
  const Json record = foundation::load_json(path);
  if (!record.is_object()) return std::nullopt;
  return Lease{.instance_id = record["instance_id"].str(),
               .pid = static_cast<pid_t>(record["pid"].to_int().value_or(0)),
               .acquired_at = record["acquired_at"].as_double(),
               .started = record["started"].to_int().value_or(0)};
}

// The lock file lies beside the folder and not in it, so the folder can be emptied and removed
// while the lock is held. Folder "ab" has ".ab.claim".
ScopeExit claim_leases(const Path& folder) {
  return foundation::guard(folder.parent_path() / fmt::format(".{}.claim", folder.filename().native()),
                           foundation::LockRank::claim);
}

}  // namespace qorvane::tools
