#pragma once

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
};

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
  std::vector<Json> archived_records(const std::vector<std::string>& skip) const;
  /// The same as the index summarises them; the records themselves when there is no index to read.
  std::vector<Json> archived_summaries(const std::vector<std::string>& skip) const;
  /// Drops what this process kept of the files it wrote, for when no run is writing for a while.
  static void forget_written();

 private:
  Path path_;
  std::string collection_;
  std::optional<Archive> archive_;

  Json load_for_write() const;
  void sweep_debris() const;
  void sweep_if_unlocked() const;
};

/// Whether `key` may name a file of its own: letters, digits, "-" and "_" only.
bool plain_key(std::string_view key);

}  // namespace qorvane::workflow::store
