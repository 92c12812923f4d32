#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace qorvane::context {

/// No value: no limit.
struct SnapshotLimits {
  std::optional<size_t> max_conversations = 200;
  std::optional<int64_t> max_bytes = 100 * 1024 * 1024;
};

namespace snapshot {

/// Keeps a store within its limits without walking the whole store at every append. Use it under the
/// store's lock.
///
/// A full pass lists and measures the whole store. After one, the store's manifests, count and size
/// are kept up to date from what this process appends, and written beside the store together with the
/// mark of the writer that made them and the stamps of the store's folders. Whoever appends next, in
/// this process or another, takes them as they stand when the mark and the stamps are as written. An
/// append that leaves the store within its limits then touches nothing. One that takes it over them
/// first checks that every folder and manifest is as known, and removes the oldest by what it knows.
/// Anything else walks the store again: another writer since, a folder changed by hand, an append
/// that failed midway, a manifest found changed, or many passes since the last full one. Nothing is
/// deleted but what a full pass found or what was checked just before.
class Retention {
 public:
  /// Before an append writes anything, and before it makes `folder`, the session's folder that it
  /// writes to: notices whether anybody else has been at the store.
  void begin_append(const Path& root, const Path& folder);
  /// A blob of that size that the append stored.
  void note_blob(int64_t bytes) { size_ += bytes; }
  /// Spares the next pass from reading a manifest that was just written.
  void note_written(const Path& path, const Json& manifest);
  /// Removes the least recently updated conversations, and the blobs that nothing refers to. While
  /// any manifest is damaged no blob goes: it might still be needed.
  void apply(const Path& root, const SnapshotLimits& limits);
  /// Writes what is known, when the appends since it was last written have left that to the end, and nobody
  /// else has appended since.
  void write_pending(const Path& root);

 private:
  /// A blob's SHA-256 as its bytes: what is known holds a few for each of the store's conversations.
  using Digest = std::array<unsigned char, 32>;
  struct DigestHash {
    size_t operator()(const Digest& digest) const;
  };
  struct Entry {
    std::optional<FileStamp> stamp;
    bool valid = false;
    int64_t updated_sequence = 0;
    std::vector<Digest> blobs;
  };
  /// What changes when another writer adds to or removes from the store.
  struct Sight {
    std::optional<FileStamp> blobs, sessions;
    std::string writer;
    bool operator==(const Sight&) const = default;
  };
  static Entry entry_for(const Path& path, const Json& manifest);
  /// Of the texts that name a blob, each once.
  static std::vector<Digest> digests_of(const Strings& hashes);
  static Sight look(const Path& root);
  /// Takes what the last pass wrote and, when it still holds, its knowledge of the store.
  bool adopt_pass(const Path& root);
  void load_index(const Path& root);
  void save_pass(const Path& root);
  void refresh(const Path& root);
  /// Whether the manifests on the disk are those known, each as known, and no folder holds others.
  bool matches_disk(const Path& root) const;
  bool within(const SnapshotLimits& limits) const;
  void full_pass(const Path& root, const SnapshotLimits& limits);
  /// Returns the store's size after the removals.
  int64_t remove_oldest(const Path& root, const SnapshotLimits& limits, int64_t size);
  void settle(const Path& root);

  /// By the name of the folder and the file, as "<folder>/<file>".
  std::map<std::string, Entry> manifests_;
  std::map<std::string, FileStamp> folders_;  ///< the stamp of each session folder, by name
  std::set<std::string> touched_;             ///< folders changed since they were stamped
  std::string appended_;                      ///< the folder of the append under way
  bool pass_loaded_ = false;
  bool folders_checked_ = false;  ///< every folder's stamp, in the append under way
  /// Since the last full pass, the store has changed only by what this process noted.
  bool known_ = false;
  bool appending_ = false;
  std::optional<Sight> seen_;  ///< as the last pass left the store
  std::string writer_;
  int64_t size_ = 0;       ///< of the store, less the pass's own file
  int64_t pass_size_ = 0;  ///< of the pass's file as this process last saw it
  size_t passes_since_full_ = 0;
  std::optional<TimePoint> pass_written_;  ///< when this process last wrote what it knows
  bool pass_pending_ = false;
};

}  // namespace snapshot
}  // namespace qorvane::context
