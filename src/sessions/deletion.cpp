/*
 * Removes saved sessions on request, retires expired ones, and clears away live records without
 * messages. A requested deletion takes the directory's lock, reads the headers of the files, works
 * out which identities are affected and checks their leases; only then does it mark identities as
 * deleted and remove the chosen files. Expired files are renamed to sidecars while the files are
 * walked, and a later purge removes those. The sweep for empty records takes the same lock for
 * each candidate.
 */
#include "sessions/deletion.hpp"

#include <fmt/format.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

#include "foundation/accounts.hpp"
#include "foundation/file_cache.hpp"
#include "foundation/paths.hpp"
#include "runtime/session_id.hpp"
#include "sessions/catalog.hpp"
#include "sessions/lifecycle.hpp"
#include "sessions/record_file.hpp"
#include "tools/coordination/leases.hpp"

namespace qorvane::sessions {
namespace {

using Ids = std::set<std::string>;

/// What a deletion needs to know of a file.
struct Walked {
  Path path;
  std::string cwd;
  std::string id;
  std::string identity;
  std::string parent;
  Strings lineage;
  bool live = false;
  bool legacy_fork = false;
};

Walked read_walked(const Path& path) {
  // A file without a readable header yields empty fields, and walk drops it because its cwd does
  // not match.
  const Json header = read_session_header(path).value_or(Json());
  return {.path = path,
          .cwd = header["cwd"].str(),
          .id = header["id"].str(),
          .identity = identity(header),
          .parent = or_default(named_parent(header), header["state"]["_fork_parent_session_id"].str()),
          .lineage = runtime::normalize_fork_lineage(header["fork_lineage"]),
          .live = header["kind"].str() == "live",
          .legacy_fork = is_legacy_fork(header)};
}

void recycle(const Path& file) {
  const Path sidecar = file.native() + ".expired";
  // Renaming keeps the old modification time, so the sidecar is stamped anew. Otherwise a file 8
  // days old would already exceed the 7 days a sidecar is kept and would go at the next purge.
  if (best_effort("move a deleted session aside", [&] { rename_path(file, sidecar); }))
    utimes(sidecar.c_str(), nullptr);
}

/// The live and current files of all agents, and the directory's summary.
FoundFiles find_shared_files(const std::string& cwd) {
  const std::string key = directory_key(cwd);
  static constexpr std::array patterns{".json", "_live_*.json", "_current*.json", "__ag_*_live_*.json",
                                       "__ag_*_current*.json"};
  return find_files([&](std::string_view name) {
    // The key is tested first, so the patterns see only what follows it. The bare ".json" thus
    // matches the one name that is the key and nothing more.
    return name.starts_with(key) && std::ranges::any_of(patterns, [&](const char* pattern) {
             return wildcard_match(pattern, name.substr(key.size()));
           });
  });
}

/// Expired files are recycled on the way.
std::vector<Walked> walk(const Place& place) {
  static foundation::FileCache<Walked> cache;
  FoundFiles files = find_shared_files(place.cwd);
  const Path newest_checkpoint = newest_checkpoint_file(place);
  for (FoundFile& file : find_saved_files(place)) {
    // The copy of the newest checkpoint stays however old it is.
    if (file.age() > max_file_age && file.path != newest_checkpoint) {
      recycle(file.path);
    } else {
      files.push_back(std::move(file));
    }
  }
  std::vector<Walked> walked;
  for (const FoundFile& file : files) {
    // The key in the name is a shortened hash, so the directory written in the record decides.
    if (const auto entry = cache.get(file.path, read_walked); entry->cwd == place.cwd) walked.push_back(*entry);
  }
  return walked;
}

/// A legacy fork names only the session at the top; its lineage tells which fork it really came from.
std::string parent_of(const Walked& child, const std::vector<Walked>& all) {
  if (!child.legacy_fork || child.lineage.empty()) return child.parent;
  // With lineage [a, b], the parent is the legacy fork of the same top session whose lineage is
  // [a]. Several files of one identity count once. If no identity or more than one fits, the named
  // session stands.
  const Strings above(child.lineage.begin(), child.lineage.end() - 1);
  Ids candidates;
  for (const Walked& other : all) {
    if (other.legacy_fork && other.parent == child.parent && other.lineage == above) candidates.insert(other.identity);
  }
  return candidates.size() == 1 ? *candidates.begin() : child.parent;
}

Ids with_descendants(const std::string& root, const std::vector<Walked>& all) {
  // Without this, an empty root would match the empty parent of each file that names none, and
  // unrelated sessions would join the tree.
  if (root.empty()) return {};
  Ids tree{root};
  // Files come in no useful order, so passes repeat until one adds nothing. With C below B below A
  // and C read first, the first pass adds B, the second C, and the third ends it. As a set only
  // grows by new ids, a cycle ends too.
  for (size_t before = 0; before != tree.size();) {
    before = tree.size();
    for (const Walked& file : all) {
      if (!file.identity.empty() && tree.contains(parent_of(file, all))) tree.insert(file.identity);
    }
  }
  return tree;
}

void require_closed(const std::string& cwd, const Ids& ids) {
  for (const std::string& id : ids) {
    const auto lease = tools::read_lease(tools::session_lock_path(cwd, id));
    // A lease whose owner no longer runs does not block. One held by this process does.
    if (!lease || !lease->owner_alive()) continue;
    throw Error(fmt::format("Session {} is open (pid {}). Switch away or close it before deleting this session tree.",
                            id, lease->pid));
  }
}

/// What is larger is no record of an empty conversation, and is not read.
constexpr int64_t empty_record_bytes = 64 * 1024;

bool holds_no_conversation(const std::optional<Json>& record) {
  // A missing history proves nothing, so it has to be an array that is empty.
  return record && (*record)["kind"].str() == "live" && (*record)["chat_history"].is_array() &&
         (*record)["chat_history"].size() == 0 && foundation::accounts::owns(*record, foundation::account_user_id());
}

bool held_by_a_running_instance(const std::string& cwd, const Json& record) {
  const std::string id = record["session_id"].str_or(record["id"].str());
  // Starts as held, so that a lease that cannot be read keeps the record.
  bool held = true;
  best_effort("read a session lease", [&] {
    const auto lease = tools::read_lease(tools::session_lock_path(cwd, id));
    held = lease && lease->owner_alive();
  });
  return held;
}

bool remove_if_empty(const Path& file, Seconds settled) {
  // The lock belongs to a directory that only the record names, so this read must come before it.
  // It decides nothing else.
  const std::string cwd = read_record(file).value_or(Json())["cwd"].str();
  if (cwd.empty()) return false;
  // Read again under the lock, which every writer of the directory holds.
  const ScopeExit lock = guard(cwd);
  const auto record = read_record(file);
  const auto stamp = file_stamp(file);
  // The file may have been replaced between the two reads. A record of another directory is not
  // covered by this lock and is left alone.
  if (!holds_no_conversation(record) || (*record)["cwd"].str() != cwd || !stamp) return false;
  // A closed record may go at once. An open one must have rested: with the default of 600 seconds,
  // one saved 400 seconds ago stays.
  if (!(*record)["closed_at"].truthy()) {
    if (unix_time() - stamp->mtime() < static_cast<double>(settled.count())) return false;
    if (held_by_a_running_instance(cwd, *record)) return false;
  }
  return remove_file(file);
}

}  // namespace

int remove_empty_sessions(Seconds settled) {
  const auto live_or_current = [](std::string_view name) {
    return !name.starts_with('.') && name.ends_with(".json") &&
           (contains(name, "_live_") || contains(name, "_current"));
  };
  int removed = 0;
  for (const FoundFile& file : find_files(live_or_current)) {
    if (file.stamp.size > empty_record_bytes) continue;
    // Each file is tried by itself, so a failure on one does not end the sweep.
    best_effort("remove a session that never began", [&] { removed += remove_if_empty(file.path, settled) ? 1 : 0; });
  }
  return removed;
}

void delete_resume_state(const std::string& cwd, const SavedSession& record, DeleteScope scope) {
  if (!record.is_owned()) throw ValueError("Saved task belongs to another account");
  if (record["cwd"].str_or(cwd) != cwd) throw ValueError("Saved session belongs to a different directory");
  const ScopeExit lock = guard(cwd);
  purge_recycled_session_files(cwd);
  const std::vector<Walked> walked = walk({cwd, record.place().agent_id});
  const bool whole_tree = scope == DeleteScope::tree;
  const Ids affected = whole_tree ? with_descendants(record.identity(), walked) : Ids{record.identity()};
  require_closed(cwd, affected);
  // Marking comes before removing. If a removal then fails, the files left behind are already
  // refused by is_offered. Deleting a single record marks nothing, so its session can be saved
  // again.
  if (whole_tree) mark_deleted(cwd, affected);
  for (const Walked& file : walked) {
    // For a single record both identity and id must match, which also catches the copy of the
    // newest checkpoint. Live files are spared.
    const bool target =
        affected.contains(file.identity) && (whole_tree || (!file.live && file.id == record["id"].str()));
    // A file that is already gone counts as removed.
    if (target && !remove_file(file.path) && errno != ENOENT) throw OsError(errno, file.path.native());
  }
}

int purge_recycled_session_files(const std::optional<std::string>& cwd) {
  // Without a directory the prefix is empty and matches every name.
  const std::string prefix = cwd ? directory_key(*cwd) : "";
  const auto abandoned = [](std::string_view name) { return name.starts_with('.') && name.ends_with(".tmp"); };
  for (const FoundFile& file : find_files(abandoned)) {
    // A younger temporary file may still be in the middle of a write.
    if (file.age() > 1h) remove_file(file.path);
  }
  const FoundFiles sidecars =
      find_files([&](std::string_view name) { return name.starts_with(prefix) && name.ends_with(".json.expired"); });
  // The predicate removes as it counts, so only sidecars that really went are counted.
  return static_cast<int>(std::ranges::count_if(
      sidecars, [](const FoundFile& file) { return file.age() > max_saved_age && remove_file(file.path); }));
}

}  // namespace qorvane::sessions
