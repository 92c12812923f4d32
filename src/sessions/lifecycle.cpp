/*
 * Holds what all changes to a directory's sessions share: its lock, the rules for a record's
 * identity, and the list of deleted identities. The same identity is used to look up a deletion
 * and to name a session's lease, so both must derive it here.
 */
#include "sessions/lifecycle.hpp"

#include "base/hash.hpp"
#include "foundation/file_cache.hpp"
#include "foundation/file_lock.hpp"
#include "foundation/json_store.hpp"
#include "runtime/session_id.hpp"
#include "sessions/saved_session.hpp"

namespace qorvane::sessions {
namespace {

using Ids = std::set<std::string>;

Path deleted_list(const std::string& cwd) { return directory_file(cwd, "_deleted.json"); }

/// Throws OsError when the list exists and cannot be read.
Ids parse_deleted_list(const Path& file) {
  if (!entry_exists(file)) return {};
  const auto list = Json::try_parse(read_bytes(file));
  // A damaged list is moved out of the way and counts as empty. The random suffix keeps several of
  // them apart.
  if (!list) foundation::set_aside(file, {.suffix = random_hex(8)});
  const Strings ids = list ? list->strings() : Strings();
  return {ids.begin(), ids.end()};
}

std::shared_ptr<const Ids> read_deleted_ids(const std::string& cwd) {
  static foundation::FileCache<Ids> cache;
  return cache.get(deleted_list(cwd), parse_deleted_list);
}

std::string own_session_id(const Json& record) {
  return record["session_id"].str_or(stored_state(record)["_session_id"].str());
}

std::string derived_identity(std::string_view prefix, const std::string& id) {
  // The prefix keeps identities made from a record's id apart from real session ids.
  return std::string(prefix) + runtime::safe_id(id).substr(0, 48);
}

}  // namespace

ScopeExit guard(const std::string& cwd) {
  // A save inside a switch, a close inside an archive: most calls come from a thread that holds the lock
  // already, and those need no look at the disk.
  thread_local std::set<std::string, std::less<>> held_here;
  // The empty guard releases nothing when it ends; the outermost one does.
  if (held_here.contains(cwd)) return {};
  make_dirs(sessions_dir(), 0700);
  auto lock = std::make_shared<ScopeExit>(
      foundation::guard(directory_file(cwd, "_lifecycle.lock"), foundation::LockRank::session));
  // Noted only once the lock is held, so a failed attempt leaves no trace.
  held_here.insert(cwd);
  return ScopeExit([cwd, lock = std::move(lock)] {
    // The set belongs to the thread, so a guard must end on the thread that took it.
    held_here.erase(cwd);
    lock->run();
  });
}

std::string named_parent(const Json& record) {
  return record["parent_session_id"].str_or(record["fork_parent_session_id"].str());
}

bool is_legacy_fork(const Json& record) {
  const std::string parent = named_parent(record);
  // It was saved under its parent's session id: session "s1" with parent "s1".
  return record["kind"].str() == "fork" && !parent.empty() && parent == own_session_id(record);
}

std::string identity(const Json& record) {
  const std::string id = trim(record["id"].text());
  // A fork with id "f2", session "s1" and parent "s1" is known by "legacy-fork-" and its own id.
  // With no parent it would be "s1", and with neither session nor parent "snapshot-" and the id.
  if (is_legacy_fork(record)) return derived_identity("legacy-fork-", or_default(id, "fork"));
  if (std::string session = own_session_id(record); !session.empty()) return session;
  return id.empty() ? "" : derived_identity("snapshot-", id);
}

bool is_deleted(const std::string& cwd, const std::string& session_identity) {
  bool deleted = false;
  // A list that cannot be read counts as having no entry.
  best_effort("read the deleted sessions", [&] { deleted = read_deleted_ids(cwd)->contains(session_identity); });
  return deleted;
}

void mark_deleted(const std::string& cwd, const Ids& ids) {
  // Read from disk, extended and written back whole, so the caller must hold the guard or a
  // parallel addition could be lost. A list that cannot be read throws here, before it is
  // overwritten.
  Ids all = parse_deleted_list(deleted_list(cwd));
  all.insert(ids.begin(), ids.end());
  foundation::save_json_atomic(deleted_list(cwd), Strings(all.begin(), all.end()),
                               {.indent = 0, .ensure_ascii = true, .mode = 0600});
}

}  // namespace qorvane::sessions
