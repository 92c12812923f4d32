#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"

/// One JSON store file whose top-level `collection` maps keys to records, as the run store and the node
/// cache are. A change of one record takes the file's lock, reads the file again and replaces it whole.
namespace qorvane::workflow::store {

/// Where records that are finished move once more than `keep_finished` of them are in the store, or
/// more than `keep_bytes` of them (the newest always stays): one file a record, `<directory>/<key>.json`,
/// so that the store that every change rewrites stays small. A record is finished when its `status` is
/// one of `finished`; other records never move.
struct Archive {
  Path directory;
  size_t keep_finished = 0;
  size_t keep_bytes = 0;
  std::vector<std::string> finished;
  /// What the archive's index (`.index.json`) keeps of each record, with `eventCount`, so that a list
  /// of them reads one small file.
  std::vector<std::string> summary_fields;
  /// A store larger than this, as an older program or a hand could leave it, is not read on the writer's
  /// path: the write that finds it renames it whole to the archive's backlog (`.backlog.json`) and starts
  /// the store again, and a thread of low priority then moves the backlog's records out in batches, each
  /// under the lock: the finished ones into the archive, the others back into the store, and last the
  /// members beside the collection. The backlog goes only when all of it is elsewhere, and until then reads
  /// as part of the store. A read that finds the store that large starts the same on a thread of its own and
  /// does not wait for it, so that a store only read is not parsed whole by every read. Zero sets nothing
  /// aside.
  size_t spill_bytes = 0;
};

/// The store as a process last wrote it; in the source file.
struct Written;

/// Records of the archive with their keys.
using ArchivedRecords = std::vector<std::pair<std::string, Json>>;

/// The steps of a move out of a large store, on the mover's thread, and the places a read takes in turn, on
/// the reader's: where a test holds the one beside the other.
enum class StorePoint {
  move_started,     ///< nothing moved yet
  set_aside,        ///< the large store is the backlog now
  archive_written,  ///< the runs beyond the allowance have files in the archive
  index_written,    ///< and the archive's index names them
  store_written,    ///< the store was replaced
  move_ended,       ///< the mover is done: the backlog is gone, unless a step failed
  read_backlog,
  read_store,
  read_archive,
};
/// Calls `observer` at each point, and nothing without one. For tests: set it while no store is read or moved.
void observe_store_points(std::function<void(StorePoint)> observer);

class StoreFile {
 public:
  StoreFile(Path path, std::string collection, std::optional<Archive> archive = std::nullopt)
      : path_(std::move(path)), collection_(std::move(collection)), archive_(std::move(archive)) {}

  /// The whole document, `collection` always an object. Never throws: what cannot be read reads as empty.
  /// The first read of a process sweeps a killed write's temporary files when no writer holds the lock,
  /// and waits for none.
  Json read() const;
  /// Sets the record of `key`, or removes it without a value. Throws OsError; a file that is there but
  /// cannot be read is left as it is, and one that cannot be understood, or holds another shape, is
  /// first set aside. A stored `status` of "cancelled" is kept over any other; the answer says whether
  /// that happened. Temporary files that a killed write left behind are removed, under the lock.
  bool put(const std::string& key, const std::optional<Json>& record);
  /// The archived record of `key`, if there is one.
  std::optional<Json> archived(std::string_view key) const;
  /// Every archived record whose key `skip` does not hold.
  ArchivedRecords archived_records(const std::vector<std::string>& skip) const;
  /// The same as the index summarises them; the records themselves when there is no index to read.
  ArchivedRecords archived_summaries(const std::vector<std::string>& skip) const;
  /// The records of the backlog that a large store was set aside to, while there is one; parsed once.
  /// A backlog holds every run it was made with until it goes, and goes only once each of them is in the
  /// store or the archive: a read that takes the backlog, then the store, then (if it found no backlog)
  /// the backlog again, and the archive last, sees each run at least once, whatever step a move is at.
  std::shared_ptr<const Json> backlog() const;
  /// Calls `read` until the store was not replaced while it ran, a few times at most, so that a record
  /// moving from one place to another is seen in one of them.
  template <typename Read>
  auto read_consistently(const Read& read) const {
    for (int tries = 1;; ++tries) {
      const auto before = file_stamp(path_);
      auto result = read();
      if (tries == 4 || file_stamp(path_) == before) return result;
    }
  }
  /// Drops what this process kept of the files it wrote, for when no run is writing for a while.
  static void forget_written();
  /// Waits for the backlog moves that this process started.
  static void wait_for_moves();

 private:
  Path path_;
  std::string collection_;
  std::optional<Archive> archive_;

  std::shared_ptr<const Json> load_backlog() const;
  Json load_for_write() const;
  Written& written_under_lock() const;
  void commit(Written& written, const std::vector<std::string>& arrived) const;
  bool spill(const FileStamp& stamp) const;
  void start_moving(const FileStamp& from, bool set_aside_first) const;
  void set_aside_large() const;
  void move_backlog() const;
  void merge(std::vector<std::pair<std::string, Json>> records, const Json::Object& others) const;
  void sweep_debris() const;
  void sweep_if_unlocked() const;
};

/// Whether `key` may name a file of its own: letters, digits, "-" and "_" only.
bool plain_key(std::string_view key);

}  // namespace qorvane::workflow::store
