#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>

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

/// Keeps a store within its limits. It remembers what each manifest refers to, in a large store also
/// across runs, so that a pass parses only those that have changed. Use it under the store's lock.
///
/// A full pass lists and measures the whole store. After one, the store's count and size are kept up
/// to date from what this process appends, and a pass that finds both within the limits touches
/// nothing. Anything else walks the store again: another writer since (each append leaves a mark of
/// its writer, and the folders' stamps change), an append that failed midway, a limit exceeded, or
/// many passes since the last full one. Only a full pass deletes.
class Retention {
 public:
  /// Before an append writes anything: notices whether another writer has been at the store.
  void begin_append(const Path& root);
  /// A blob that the append stored or reused.
  void note_blob(const Path& root, const std::string& hash);
  /// Spares the next pass from reading a manifest that was just written.
  void note_written(const Path& path, const Json& manifest);
  /// Removes the least recently updated conversations, and the blobs that nothing refers to. While
  /// any manifest is damaged no blob goes: it might still be needed.
  void apply(const Path& root, const SnapshotLimits& limits);

 private:
  struct Entry {
    std::optional<FileStamp> stamp;
    bool valid = false;
    int64_t updated_sequence = 0;
    Strings blobs;  ///< hashes
  };
  /// What changes when another writer adds to or removes from the store.
  struct Sight {
    std::optional<FileStamp> blobs, sessions;
    std::string writer;
    bool operator==(const Sight&) const = default;
  };
  static Entry entry_for(const Path& path, const Json& manifest);
  static Sight look(const Path& root);
  void refresh(const Path& root);
  void load_index(const Path& root);
  void save_index(const Path& root) const;
  void full_pass(const Path& root, const SnapshotLimits& limits);

  std::map<Path, Entry> manifests_;
  bool index_loaded_ = false;
  /// Since the last full pass, the store has changed only by what this process noted.
  bool known_ = false;
  bool appending_ = false;
  std::optional<Sight> seen_;  ///< as the last pass left the store
  std::string writer_;
  std::unordered_set<std::string> blobs_;  ///< the hashes in the store
  int64_t size_ = 0;                       ///< of the store, when there is a byte limit
  size_t passes_since_full_ = 0;
};

}  // namespace snapshot
}  // namespace qorvane::context
