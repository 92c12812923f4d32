#include "workflow/store/store_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "foundation/file_lock.hpp"
#include "foundation/json_store.hpp"

namespace qorvane::workflow::store {
namespace {
Json summary_of(const Json& record, const Archive& archive);

std::function<void(StorePoint)> store_observer;
/// Whether this thread moves a backlog: the steps of the writes it makes are the move's.
thread_local bool on_mover = false;

void reached(StorePoint point) {
  const bool moving_step = point < StorePoint::read_backlog;
  if (store_observer && moving_step == on_mover) store_observer(point);
}

}  // namespace

void observe_store_points(std::function<void(StorePoint)> observer) { store_observer = std::move(observer); }

/// The file as this process last wrote it, each record already in its written form. Every event of a
/// run rewrites the store of all runs, so the records that did not change are not written out again,
/// and the file is not parsed again while no other process has replaced it.
struct Written {
  struct Entry {
    std::string key, text;
    bool finished = false;  ///< may move to the archive
    double updated = 0;
    Json summary;  ///< what the archive's index keeps of it
  };
  FileStamp stamp;
  /// The other top-level members, in order; the collection stands where `collection_at` says.
  Json::Object others;
  size_t collection_at = 0;
  std::vector<Entry> records;
  std::map<std::string, size_t, std::less<>> index;
  std::set<std::string, std::less<>> cancelled;  ///< the keys of records whose status is "cancelled"

  /// Whether the key is new here.
  bool set(const std::string& key, std::string text, const Json& record, const std::optional<Archive>& archive) {
    const bool finished = archive && plain_key(key) && has_item(archive->finished, record["status"].str());
    Entry entry{key, std::move(text), finished, record["updatedAt"].as_double(),
                finished ? summary_of(record, *archive) : Json()};
    if (const auto found = index.find(key); found != index.end()) {
      records[found->second] = std::move(entry);
      return false;
    }
    index.emplace(key, records.size());
    records.push_back(std::move(entry));
    return true;
  }
  void erase(const std::set<std::string, std::less<>>& keys) {
    if (keys.empty()) return;
    for (const std::string& key : keys) cancelled.erase(key);
    std::erase_if(records, [&](const Entry& entry) { return keys.contains(entry.key); });
    index.clear();
    for (size_t at = 0; at < records.size(); ++at) index.emplace(records[at].key, at);
  }
};

namespace {

/// The members of a record that the archive's index keeps, and the number of its events.
Json summary_of(const Json& record, const Archive& archive) {
  Json summary = Json::object();
  for (const std::string& field : archive.summary_fields) {
    if (record.has(field)) summary.set(field, record[field]);
  }
  summary.set("eventCount", static_cast<int64_t>(record["events"].size()));
  return summary;
}

Path index_path(const Archive& archive) { return archive.directory / ".index.json"; }
Path backlog_path(const Archive& archive) { return archive.directory / ".backlog.json"; }

/// The archive's index, `records` mapping keys to summaries; none when it is missing or damaged.
std::optional<Json> read_index(const Archive& archive) {
  Json index = foundation::load_json(index_path(archive));
  if (!index.is_object() || !index["records"].is_object()) return std::nullopt;
  return index;
}

/// The index made again from the archive's files, for one that is missing or damaged.
Json rebuilt_index(const Archive& archive) {
  Json records = Json::object();
  if (is_dir(archive.directory)) {
    for (const Path& file : list_dir(archive.directory)) {
      const std::string name = file.filename().native();
      if (name.starts_with('.') || !name.ends_with(".json")) continue;
      const std::string key = name.substr(0, name.size() - 5);
      if (Json record = foundation::load_json(file); plain_key(key) && record.is_object()) {
        records.set(key, summary_of(record, archive));
      }
    }
  }
  return Json::object({{"records", std::move(records)}});
}

/// Under the store's lock.
void change_index(const Archive& archive, const std::function<void(Json& records)>& change) {
  auto read = read_index(archive);
  Json index = read ? std::move(*read) : rebuilt_index(archive);
  change(index.slot("records"));
  write_atomic(index_path(archive), index.dump() + "\n", {.sync = false});
}

std::mutex cache_mutex;
std::map<std::string, Written> cache;

/// A value in the file's two-space layout, `depth` levels in.
std::string written_form(const Json& value, int depth) {
  std::string text = value.dump({.indent = 2});
  if (text.find('\n') == std::string::npos) return text;
  return replace_all(text, "\n", "\n" + std::string(static_cast<size_t>(depth) * 2, ' '));
}

Written from_document(const Json& document, const std::string& collection, const std::optional<Archive>& archive) {
  Written written;
  for (const auto& [key, value] : document.members()) {
    if (key == collection) {
      written.collection_at = written.others.size();
      for (const auto& [id, record] : value.members()) {
        written.set(id, written_form(record, 2), record, archive);
        if (record["status"] == Json("cancelled")) written.cancelled.insert(id);
      }
    } else {
      written.others.emplace_back(key, value);
    }
  }
  return written;
}

/// Built in one buffer: with many runs stored, the file is large and is written at every event.
std::string render(const Written& written, const std::string& collection) {
  Strings others;
  size_t size = 64 + collection.size();
  for (const auto& [key, value] : written.others) {
    others.push_back("  " + Json(key).dump() + ": " + written_form(value, 1));
    size += others.back().size() + 2;
  }
  for (const auto& entry : written.records) size += entry.key.size() + entry.text.size() + 16;
  std::string out;
  out.reserve(size);
  out += "{\n";
  for (size_t at = 0; at <= others.size(); ++at) {
    if (at == written.collection_at) {
      out.append("  ").append(Json(collection).dump()).append(": {");
      for (size_t index = 0; index < written.records.size(); ++index) {
        const auto& entry = written.records[index];
        out.append(index == 0 ? "\n    " : ",\n    ").append(Json(entry.key).dump()).append(": ").append(entry.text);
      }
      out.append(written.records.empty() ? "}" : "\n  }").append(at < others.size() ? ",\n" : "\n");
    }
    if (at < others.size())
      out.append(others[at]).append(at + 1 < others.size() || at + 1 == written.collection_at ? ",\n" : "\n");
  }
  out.append("}\n");
  return out;
}

/// The record in the layout of a file of its own: the written form stands two levels in.
std::string own_file_form(const std::string& text) { return replace_all(text, "\n    ", "\n") + "\n"; }

/// Moves the oldest finished records beyond the archive's allowance to files of their own. A record is
/// written to the archive before the store lets go of it, so a crash between the two leaves it in both,
/// and the store's copy is the one read. An archive that cannot be written leaves the rest in the store.
void archive_surplus(Written& written, const Archive& archive) {
  std::vector<std::pair<double, size_t>> finished;
  for (size_t at = 0; at < written.records.size(); ++at) {
    if (written.records[at].finished) finished.emplace_back(written.records[at].updated, at);
  }
  std::ranges::sort(finished, std::greater<>());  // the newest first
  size_t kept = 0;
  size_t bytes = 0;
  for (; kept < finished.size() && kept < archive.keep_finished; ++kept) {
    bytes += written.records[finished[kept].second].text.size();
    if (kept > 0 && bytes > archive.keep_bytes) break;
  }
  // A project's files may come from anyone: an archive that points elsewhere is not written through.
  if (kept == finished.size() || is_link(archive.directory)) return;
  std::set<std::string, std::less<>> moved;
  best_effort("archive finished runs", [&] {
    make_dirs(archive.directory);
    for (size_t at = finished.size(); at-- > kept;) {  // the oldest first
      const Written::Entry& entry = written.records[finished[at].second];
      write_atomic(archive.directory / (entry.key + ".json"), own_file_form(entry.text), {.sync = false});
      moved.insert(entry.key);
    }
  });
  if (!moved.empty()) reached(StorePoint::archive_written);
  // Without its index entry a record stays in the store too, which readers prefer.
  const bool indexed = !moved.empty() && best_effort("index archived runs", [&] {
    change_index(archive, [&](Json& records) {
      for (const Written::Entry& entry : written.records) {
        if (moved.contains(entry.key)) records.set(entry.key, entry.summary);
      }
    });
  });
  if (!indexed) return;
  reached(StorePoint::index_written);
  written.erase(moved);
}

}  // namespace

bool plain_key(std::string_view key) {
  return !key.empty() && std::ranges::all_of(key, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Json StoreFile::load_for_write() const {
  std::string bytes;
  try {
    bytes = read_bytes(path_);
  } catch (const OsError& error) {
    if (error.code() == ENOENT) return read();
    foundation::keep_damaged(path_, Json::object());  // says so, and throws for a file that may not be read
    return read();
  }
  const auto document = is_valid_utf8(bytes) ? Json::try_parse(bytes) : std::nullopt;
  if (document && document->is_object() && (!document->has(collection_) || (*document)[collection_].is_object())) {
    Json whole = *document;
    if (!whole.has(collection_)) whole.set(collection_, Json::object());
    return whole;
  }
  // Damaged, or a document of another shape: what it holds is kept aside rather than written over.
  if (!foundation::set_aside(path_)) throw OsError(EIO, path_.native());
  return Json::object({{collection_, Json::object()}});
}

namespace {

std::mutex swept_mutex;
std::set<std::string> swept;  ///< the stores this process has swept

bool swept_already(const Path& path) {
  const std::lock_guard lock(swept_mutex);
  return swept.contains(path.native());
}

}  // namespace

/// Every write is made under the lock, so a temporary file found while holding it is what a killed
/// write left behind. Once a process.
void StoreFile::sweep_debris() const {
  {
    const std::lock_guard lock(swept_mutex);
    if (!swept.insert(path_.native()).second) return;
  }
  best_effort("sweep the debris of a cut-off write", [&] {
    for (const Path& file : list_dir(path_.parent_path())) {
      if (is_write_debris(file, path_)) remove_file(file);
    }
    if (!archive_ || is_link(archive_->directory) || !is_dir(archive_->directory)) return;
    for (const Path& file : list_dir(archive_->directory)) {
      const std::string name = file.filename().native();
      if (name.starts_with('.') && name.ends_with(".tmp")) remove_file(file);
    }
  });
}

std::optional<Json> StoreFile::archived(std::string_view key) const {
  if (!archive_ || !plain_key(key)) return std::nullopt;
  Json record = foundation::load_json(archive_->directory / (std::string(key) + ".json"));
  reached(StorePoint::read_archive);
  if (!record.is_object()) return std::nullopt;
  return record;
}

ArchivedRecords StoreFile::archived_records(const std::vector<std::string>& skip) const {
  ArchivedRecords found;
  if (!archive_) return found;
  const ScopeExit read([] { reached(StorePoint::read_archive); });
  const std::set<std::string, std::less<>> skipped(skip.begin(), skip.end());
  best_effort("sweep the run archive", [&] {
    if (!is_dir(archive_->directory)) return;
    for (const Path& file : list_dir(archive_->directory)) {
      const std::string name = file.filename().native();
      if (name.starts_with('.') || !name.ends_with(".json")) continue;
      const std::string key = name.substr(0, name.size() - 5);
      if (!plain_key(key) || skipped.contains(key)) continue;
      if (Json record = foundation::load_json(file); record.is_object()) found.emplace_back(key, std::move(record));
    }
  });
  return found;
}

void StoreFile::sweep_if_unlocked() const {
  if (swept_already(path_)) return;
  best_effort("lock the run store", [&] {
    const std::string lock_path = path_.native() + ".lock";
    const Fd lock(::open(lock_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return;
    const ScopeExit release([&] { ::flock(lock.get(), LOCK_UN); });
    sweep_debris();
  });
}

ArchivedRecords StoreFile::archived_summaries(const std::vector<std::string>& skip) const {
  if (!archive_) return {};
  const auto index = read_index(*archive_);
  if (!index) return archived_records(skip);
  reached(StorePoint::read_archive);
  const std::set<std::string, std::less<>> skipped(skip.begin(), skip.end());
  ArchivedRecords found;
  for (const auto& [key, summary] : (*index)["records"].members()) {
    if (summary.is_object() && !skipped.contains(key)) found.emplace_back(key, summary);
  }
  return found;
}

Json StoreFile::read() const {
  sweep_if_unlocked();
  // A store left larger than the limit is set aside by a thread of its own, so that the next reads are
  // as quick as they are after the move, whether or not anything writes; this one does not wait for it.
  if (archive_ && archive_->spill_bytes > 0) {
    const auto stamp = file_stamp(path_);
    if (stamp && static_cast<size_t>(stamp->size) > archive_->spill_bytes) start_moving(*stamp, true);
  }
  Json document = foundation::load_json(path_, Json::object());
  reached(StorePoint::read_store);
  if (!document.is_object()) document = Json::object();
  if (!document[collection_].is_object()) document.set(collection_, Json::object());
  return document;
}

Written& StoreFile::written_under_lock() const {
  const auto stamp = file_stamp(path_);
  auto found = cache.find(path_.native());
  if (!stamp || found == cache.end() || found->second.stamp != *stamp) {
    Json document = stamp && spill(*stamp) ? Json::object({{collection_, Json::object()}}) : load_for_write();
    found = cache.insert_or_assign(path_.native(), from_document(document, collection_, archive_)).first;
  } else if (::access(path_.c_str(), R_OK) != 0) {
    // A change of permissions leaves the stamp as it was, and the file is still not to be replaced.
    foundation::keep_damaged(path_, Json::object());
  }
  return found->second;
}

void StoreFile::commit(Written& written, const std::vector<std::string>& arrived) const {
  if (archive_) archive_surplus(written, *archive_);
  std::vector<std::string> staying;
  for (const std::string& key : arrived) {
    if (archive_ && written.index.contains(key)) staying.push_back(key);
  }
  try {
    write_atomic(path_, render(written, collection_), {.sync = false});
  } catch (...) {
    cache.erase(path_.native());
    throw;
  }
  reached(StorePoint::store_written);
  if (const auto now = file_stamp(path_)) {
    written.stamp = *now;
  } else {
    cache.erase(path_.native());
  }
  // A record taken back from the archive, as a cancel does, leaves no older copy there.
  for (const std::string& key : staying) {
    best_effort("remove an archived run", [&] {
      if (!remove_file(archive_->directory / (key + ".json"))) return;
      change_index(*archive_, [&](Json& records) { records.erase(key); });
    });
  }
}

bool StoreFile::put(const std::string& key, const std::optional<Json>& record) {
  const ScopeExit held = foundation::guard(Path(path_.native() + ".lock"));
  sweep_debris();
  bool kept_cancelled = false;
  {
    const std::lock_guard lock(cache_mutex);
    Written& written = written_under_lock();
    bool arrived = false;
    if (record) {
      // A cancelled run stays cancelled: the process that still drives it learns so from its next save.
      kept_cancelled = written.cancelled.contains(key) && (*record)["status"] != Json("cancelled");
      if (kept_cancelled) {
        Json copy = *record;
        copy.set("status", "cancelled");
        arrived = written.set(key, written_form(copy, 2), copy, archive_);
      } else {
        arrived = written.set(key, written_form(*record, 2), *record, archive_);
      }
      if ((*record)["status"] == Json("cancelled")) written.cancelled.insert(key);
    } else {
      written.erase({key});
    }
    commit(written, arrived ? std::vector{key} : std::vector<std::string>{});
  }
  if (archive_ && archive_->spill_bytes > 0) {
    if (const auto backlog = file_stamp(backlog_path(*archive_))) start_moving(*backlog, false);
  }
  return kept_cancelled;
}

/// Under the store's lock. An unreadable store is never moved, and a second backlog never made: the
/// store is then read as it is.
bool StoreFile::spill(const FileStamp& stamp) const {
  if (!archive_ || archive_->spill_bytes == 0 || static_cast<size_t>(stamp.size) <= archive_->spill_bytes) return false;
  if (is_link(archive_->directory) || ::access(path_.c_str(), R_OK) != 0) return false;
  return best_effort("move runs to the backlog", [&] {
    make_dirs(archive_->directory);
    const Path backlog = backlog_path(*archive_);
    if (entry_exists(backlog)) throw OsError(EEXIST, backlog.native());
    rename_path(path_, backlog);
  });
}

namespace {

std::mutex backlogs_mutex;
/// The parsed records of each backlog, by the stamp they were read at: a backlog never changes once made,
/// and every read of a run goes through it until it is gone.
std::map<std::string, std::pair<FileStamp, std::shared_ptr<const Json>>> backlogs;

}  // namespace

std::shared_ptr<const Json> StoreFile::backlog() const {
  auto records = load_backlog();
  reached(StorePoint::read_backlog);
  return records;
}

std::shared_ptr<const Json> StoreFile::load_backlog() const {
  if (!archive_ || archive_->spill_bytes == 0) return nullptr;
  const Path file = backlog_path(*archive_);
  const auto stamp = file_stamp(file);
  {
    const std::lock_guard lock(backlogs_mutex);
    const auto found = backlogs.find(file.native());
    if (!stamp) {
      if (found != backlogs.end()) backlogs.erase(found);
      return nullptr;
    }
    if (found != backlogs.end() && found->second.first == *stamp) return found->second.second;
  }
  Json document = foundation::load_json(file);
  if (!document.is_object() || !document[collection_].is_object()) return nullptr;
  auto records = std::make_shared<const Json>(document.take(collection_));
  const std::lock_guard lock(backlogs_mutex);
  backlogs.insert_or_assign(file.native(), std::pair{*stamp, records});
  return records;
}

namespace {

std::mutex moving_mutex;
/// The backlog moves this process started, by store, with the backlog each one took up.
std::map<std::string, std::pair<FileStamp, Event>> moving;

/// Records a batch of the backlog's moves holds the lock for: a few milliseconds of writing.
constexpr size_t moved_at_once = 16;

}  // namespace

/// Once a process for each backlog, or for each large store a read found: a move that fails is taken up
/// again by the next process that writes.
void StoreFile::start_moving(const FileStamp& from, bool set_aside_first) const {
  const std::lock_guard lock(moving_mutex);
  if (const auto found = moving.find(path_.native());
      found != moving.end() && (!found->second.second.is_set() || found->second.first == from)) {
    return;
  }
  const StoreFile store = *this;
  const auto move = [store, set_aside_first] {
    // Tidying for later readers: runs going on have the processor.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    on_mover = true;
    reached(StorePoint::move_started);
    if (set_aside_first) best_effort("set large runs aside", [&] { store.set_aside_large(); });
    best_effort("move the run backlog", [&] { store.move_backlog(); });
    reached(StorePoint::move_ended);
  };
  moving.insert_or_assign(path_.native(), std::pair{from, run_in_background("run backlog", move)});
}

/// What the first write would do to a large store, for a store that only reads have found.
void StoreFile::set_aside_large() const {
  const ScopeExit held = foundation::guard(Path(path_.native() + ".lock"));
  const std::lock_guard lock(cache_mutex);
  const auto stamp = file_stamp(path_);
  if (!stamp || !spill(*stamp)) return;
  cache.erase(path_.native());
  reached(StorePoint::set_aside);
}

void StoreFile::wait_for_moves() {
  std::vector<Event> started;
  {
    const std::lock_guard lock(moving_mutex);
    for (const auto& [path, move] : moving) started.push_back(move.second);
  }
  for (const Event& done : started) done.wait();
}

/// Outside the lock: the backlog never changes once made, so it is read and parsed while runs write.
void StoreFile::move_backlog() const {
  const Path file = backlog_path(*archive_);
  const auto stamp = file_stamp(file);
  if (!stamp) return;
  std::optional<Json> document;
  {
    const std::string bytes = read_bytes(file);  // throws for one that cannot be read, which stays as it is
    if (is_valid_utf8(bytes)) document = Json::try_parse(bytes);
  }
  if (!document || !document->is_object() || (document->has(collection_) && !(*document)[collection_].is_object())) {
    const ScopeExit held = foundation::guard(Path(path_.native() + ".lock"));
    if (file_stamp(file) == stamp) foundation::set_aside(file);
    return;
  }
  Json records = document->take(collection_);
  Json::Object others;
  for (auto& [key, value] : document->mutable_members()) others.emplace_back(key, std::move(value));
  document.reset();
  // What an earlier move of this backlog archived is not written again, nor a run that went on from its
  // backlog copy to an end that is archived now: the older copy would take the place of the newer one.
  const auto index = read_index(*archive_);
  std::vector<std::pair<std::string, Json>> staying, finished;
  for (auto& [key, record] : records.mutable_members()) {
    const bool archivable = plain_key(key) && has_item(archive_->finished, record["status"].str());
    const Json& archived = index ? (*index)["records"][key] : Json();
    if (archived.is_object() && archived["updatedAt"].as_double() >= record["updatedAt"].as_double() &&
        is_file(archive_->directory / (key + ".json"))) {
      continue;
    }
    (archivable ? finished : staying).emplace_back(key, std::move(record));
  }
  // What goes on first, so that it is in the store again soonest; then the rest, a batch at a time.
  merge(std::move(staying), others);
  for (size_t at = 0; at < finished.size(); at += moved_at_once) {
    const auto end = finished.begin() + static_cast<ptrdiff_t>(std::min(finished.size(), at + moved_at_once));
    merge({std::make_move_iterator(finished.begin() + static_cast<ptrdiff_t>(at)), std::make_move_iterator(end)}, {});
  }
  const ScopeExit held = foundation::guard(Path(path_.native() + ".lock"));
  if (file_stamp(file) == stamp) remove_file(file);
}

/// Takes records of the backlog into the store, where the store has no record of their key; the store's
/// own copies are newer, but a cancel that reached the backlog first still holds. The write moves what
/// is beyond the allowance into the archive, as every write does.
void StoreFile::merge(std::vector<std::pair<std::string, Json>> records, const Json::Object& others) const {
  Strings texts;
  for (const auto& [key, record] : records) texts.push_back(written_form(record, 2));
  const ScopeExit held = foundation::guard(Path(path_.native() + ".lock"));
  sweep_debris();
  const std::lock_guard lock(cache_mutex);
  Written& written = written_under_lock();
  std::vector<std::string> arrived;
  for (size_t at = 0; at < records.size(); ++at) {
    const auto& [key, record] = records[at];
    const bool cancelled = record["status"] == Json("cancelled");
    if (const auto found = written.index.find(key); found != written.index.end()) {
      if (!cancelled || written.cancelled.contains(key)) continue;
      Json stored = Json::parse(written.records[found->second].text);
      stored.set("status", "cancelled");
      written.set(key, written_form(stored, 2), stored, archive_);
    } else {
      written.set(key, std::move(texts[at]), record, archive_);
      arrived.push_back(key);
    }
    if (cancelled) written.cancelled.insert(key);
  }
  for (const auto& [key, value] : others) {
    if (key == collection_ ||
        std::ranges::any_of(written.others, [&](const auto& member) { return member.first == key; }))
      continue;
    written.others.emplace_back(key, value);
  }
  commit(written, arrived);
}

void StoreFile::forget_written() {
  const std::lock_guard lock(cache_mutex);
  cache.clear();
}

}  // namespace qorvane::workflow::store
