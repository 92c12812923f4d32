#pragma once

#include <cstdint>
#include <map>
#include <optional>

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
class Retention {
 public:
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
  static Entry entry_for(const Path& path, const Json& manifest);
  void refresh(const Path& root);
  void load_index(const Path& root);
  void save_index(const Path& root) const;

  std::map<Path, Entry> manifests_;
  bool index_loaded_ = false;
};

}  // namespace snapshot
}  // namespace qorvane::context
