/*
 * Serves memories out of one folder that all projects share, showing and changing just those
 * visible from the current project. Listing and searching work on a cached snapshot, while a read
 * by name opens the file itself and also looks in the archive. Writing and deleting run inside
 * `attempt`, pass the ownership check before touching an existing file, and log a signal once the
 * file has changed. They do not update the snapshot: the next `visible_memories` call notices the
 * change from file times and the change count.
 */
#include "memory/memories/store.hpp"

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/locked.hpp"
#include "base/regex.hpp"
#include "base/sort.hpp"
#include "memory/guarded_files.hpp"
#include "memory/memories/directory.hpp"
#include "memory/memories/usage.hpp"
#include "memory/signals/mem_signals.hpp"
#include "safety/private_files.hpp"

namespace qorvane::memory {
namespace {

constexpr int64_t max_search_hits = 50;
// As `compose` writes importance within 0 to 1, one more matching term outweighs any difference in
// it: two terms at importance 0 score 20, one term at importance 1 scores 11.
constexpr double points_per_term = 10;

// Hashes what the listing tells, without reading a memory's text. A file rewritten with the same
// text therefore gives a new version too, which costs a reread.
std::string version_of(const std::vector<LiveFile>& files, const Viewpoint& here, uint64_t changes) {
  std::string state = fmt::format("{} {}", here.scope_id(Scope::project), changes);
  for (const auto& [path, file] : files) {
    fmt::format_to(std::back_inserter(state), "\n{} {} {} {} {}", path.native(), file.stamp.mtime_ns, file.stamp.size,
                   file.stamp.inode, file.ctime_ns);
  }
  return sha1_hex(state);
}

// Gives nothing both for a record that cannot be loaded and for one outside the viewpoint, so
// callers cannot tell the two apart.
std::optional<MemoryRecord> visible_record(const Path& path, const Viewpoint& here) {
  const auto stored = load_record(path);
  if (!stored || !stored->visible_from(here)) return std::nullopt;
  MemoryRecord record = *stored;
  record.adopt_scope(here);
  return record;
}

std::vector<MemoryEntry> read_entries(const std::vector<LiveFile>& files, const Viewpoint& here) {
  std::vector<MemoryEntry> entries;
  for (const auto& [path, state] : files) {
    const auto record = visible_record(path, here);
    auto entry = record ? record->to_entry() : std::nullopt;
    if (!entry || entry->status == Status::superseded) continue;
    // The time comes from the listing that the version was hashed from, not from a second look at
    // the file, so entries and version describe the same state.
    entry->mtime = state.stamp.mtime();
    entries.push_back(std::move(*entry));
  }
  return entries;
}

/// All projects share one directory, so a name can be taken by a memory that cannot be seen from here. `naming`:
/// the caller chose the name, and may choose another.
MemoryRecord open_own(std::string_view name, bool naming = false) {
  MemoryRecord record = open_for_change(name);
  if (record.visible_from(Viewpoint())) return record;
  throw ValueError(fmt::format("Memory '{}' belongs to another project and cannot be changed from here{}.", trim(name),
                               naming ? "; memories of all projects share one folder, so choose another name" : ""));
}

// Builds the whole record anew instead of patching `prior`: a field of the old file survives only
// if it is copied here. For a new memory `prior` is an empty record.
MemoryRecord compose(const MemoryDraft& draft, const MemoryRecord& prior, const Path& path) {
  const Scope scope = draft.scope.value_or(default_scope(draft.type));
  // A missing, unreadable, zero or negative time falls through to the current time below, so an
  // overwrite keeps the first creation time and a new memory gets its own.
  const double created_at = parse_double(prior.field("created_at")).value_or(0);
  Json meta = Json::object({{"name", trim(draft.name)},
                            {"description", draft.description},
                            {"type", draft.type},
                            {"product", product_name},
                            {"scope", scope_names.name(scope)},
                            {"scope_id", Viewpoint().scope_id(scope)},
                            {"importance", format_double(std::clamp(draft.importance, 0.0, 1.0))},
                            {"created_at", format_double(round_to(created_at > 0 ? created_at : unix_time(), 3))},
                            {"evidence", format_evidence(draft.evidence)},
                            {"superseded_by", prior.field("superseded_by")}});
  // With new evidence neither `status` nor `stale_reason` is written, so an old stale mark is not
  // carried over. Without it, both the old evidence and the old mark must be copied, or an edit of
  // the wording would pass for a confirmation.
  if (draft.evidence.empty()) {
    meta.set("evidence", prior.field("evidence")).set("status", to_string(prior.status()));
    if (prior.status() == Status::stale) meta.set("stale_reason", prior.field("stale_reason"));
  }
  return {.meta = std::move(meta), .body = draft.body, .path = path};
}

}  // namespace

// Works in two stages. If the witness and the listed files are unchanged and settled, the known
// snapshot is returned at once. Otherwise the folder is scanned, and the memories are read again
// only if the version differs.
std::shared_ptr<const StoreSnapshot> visible_memories() {
  struct Latest {
    std::shared_ptr<const StoreSnapshot> snapshot;
    std::string witness;          ///< what it was read under, told by one look at the directory
    std::vector<LiveFile> files;  ///< as they were listed for it
    int64_t read_at_ns = 0;
  };
  static Locked<Latest> latest;
  best_effort("create the memory folder", ensure_memory_dir);
  const Viewpoint here;
  // Taken before the scan, like the stamps below. A change that lands during the scan then leaves
  // the stored witness outdated and leads to another scan, instead of being hidden by it.
  const uint64_t changes = change_count();
  // Adding, removing or replacing a memory, as every writer here does, moves the directory's time; so does
  // a rule of the private files. An editor that writes a memory in place moves only that file's, so each
  // listed file is looked at too, by its status change time as well, which a copy that keeps the file's times
  // cannot set back. What changed in the last moments may change again within the same tick
  // of the clock, so the listing is read again until it has settled.
  const auto directory = file_stamp(memory_dir());
  const auto rules = file_stamp(safety::private_files::store_path()).value_or(FileStamp());
  // Stays empty when the folder has no stamp. The check below refuses an empty witness before it
  // dereferences `directory`, so that order of conditions matters.
  const std::string witness =
      directory ? fmt::format("{} {} {} {} {} {} {} {}", memory_dir().native(), here.scope_id(Scope::project), changes,
                              directory->mtime_ns, directory->inode, rules.mtime_ns, rules.size, rules.inode)
                : std::string();
  constexpr int64_t settled_ns = 100'000'000;  // well above the tick of file times
  // A file that has vanished compares unequal to its listed state, which ends the test before
  // `now` is dereferenced. With 0.1 seconds to settle, a file changed 40 ms before the listing
  // forces a new scan, one changed 250 ms before does not.
  const auto unchanged = [](const Latest& known) {
    return std::ranges::all_of(known.files, [&](const LiveFile& file) {
      const auto now = file_state(file.path);
      return now == file.state && now->ctime_ns + settled_ns < known.read_at_ns;
    });
  };
  if (auto known = latest.get(); known.snapshot && !witness.empty() && known.witness == witness &&
                                 directory->mtime_ns + settled_ns < known.read_at_ns && unchanged(known)) {
    return known.snapshot;
  }
  // The clock is read before the scan, so whatever changes while it runs counts as later than the
  // listing and fails the settled test.
  const int64_t read_at_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto files = scan_live_files();
  std::string version = version_of(files, here, changes);
  // No lock is held during the scan, so two threads may both scan. Keeping the old snapshot when
  // the version matches avoids parsing the files again.
  auto snapshot = latest.get().snapshot;
  if (!snapshot || snapshot->version != version) {
    snapshot = std::make_shared<const StoreSnapshot>(std::move(version), read_entries(files, here));
  }
  // Stored even when the snapshot is the old one, because the newer read time is what lets a later
  // call find the files settled.
  latest.set({snapshot, witness, files, read_at_ns});
  return snapshot;
}

std::vector<MemoryEntry> list_memories(std::string_view type) {
  // A copy, as the snapshot is shared and must not change. Usage is added on each call because a
  // use does not alter the snapshot's version.
  std::vector<MemoryEntry> entries = visible_memories()->entries;
  if (!type.empty()) std::erase_if(entries, [&](const MemoryEntry& entry) { return entry.type != type; });
  add_usage(entries);
  return entries;
}

std::optional<MemoryRecord> read_memory(std::string_view name) {
  best_effort("create the memory folder", ensure_memory_dir);
  Path live;
  // A name that yields no path ends as "not found" rather than as an exception.
  if (!best_effort("find a memory file", [&] { live = memory_path(name, NameRule::legacy); })) return std::nullopt;
  // A live memory hides an archived one of the same file name.
  const Path path = path_exists(live) ? live : archive_dir() / live.filename();
  return may_read(path) ? visible_record(path, Viewpoint()) : std::nullopt;
}

std::vector<MemoryHit> search_memories(std::string_view query, std::string_view type, int64_t limit) {
  static const Regex word(R"([\w-]+)");
  // Repeated words count once, and a term matches inside longer words, so "mem" finds "memory".
  // The query "cache lock cache" gives an entry with both words and importance 0.5 a score of
  // 20.5.
  const Strings terms = unique_items(word.find_texts(to_lower(query)));
  std::vector<MemoryHit> hits;
  for (MemoryEntry& entry : list_memories(type)) {
    const std::string text = to_lower(fmt::format("{} {} {}", entry.name, entry.description, entry.body));
    const auto found = std::ranges::count_if(terms, [&](const std::string& term) { return contains(text, term); });
    if (found == 0 && !terms.empty()) continue;
    const double score = round_to(static_cast<double>(found) * points_per_term + entry.importance, 3);
    hits.push_back({std::move(entry), score});
  }
  // Equal scores put the most recently modified first; entries equal in both keep the snapshot's
  // order.
  stable_sort_by(hits, [](const MemoryHit& hit) { return std::pair(hit.score, hit.entry.mtime); }, std::greater());
  // A limit of 0 or -3 becomes 1 and 200 becomes 50. The outer minimum keeps `resize` from adding
  // empty hits when fewer were found.
  hits.resize(std::min<size_t>(hits.size(), std::clamp<int64_t>(limit, 1, max_search_hits)));
  if (!is_blank(query)) mem_signals::on_search(query, hits);
  return hits;
}

Outcome write_memory(const MemoryDraft& draft) {
  return attempt([&] {
    ensure_memory_dir();
    if (find_memory_type(draft.type) == nullptr && draft.type != unknown_type) {
      return Outcome::failure(fmt::format(
          "Invalid memory type: {}. Use: ['user', 'feedback', 'project', 'structure', 'reference']", draft.type));
    }
    const Path path = memory_path(draft.name, NameRule::strict);
    const bool exists = is_file(path);
    // Ownership is checked before `overwrite`, so a name taken by another project brings the
    // advice to choose another name, not to overwrite.
    const MemoryRecord prior = exists ? open_own(draft.name, true) : MemoryRecord();
    if (exists && !draft.overwrite) {
      return Outcome::failure(fmt::format("Memory '{}' already exists. Use overwrite=True.", trim(draft.name)));
    }
    save_record(compose(draft, prior, path));
    // Logged after the save, so a write that throws leaves no signal.
    mem_signals::on_write(draft, exists);
    return Outcome::success(path);
  });
}

Outcome delete_memory(std::string_view name) {
  return attempt([&] {
    remove_record(open_own(name).path);
    mem_signals::on_delete(trim(name));
    return Outcome::success("Deleted " + trim(name));
  });
}

}  // namespace qorvane::memory
