#include "context/snapshot/retention.hpp"

#include <algorithm>
#include <functional>
#include <tuple>
#include <unordered_map>

#include "base/hash.hpp"
#include "context/snapshot/records.hpp"
#include "foundation/json_store.hpp"

namespace qorvane::context::snapshot {
namespace {

/// Of the regular files below `root`, without following links.
int64_t store_size(const Path& root) {
  int64_t total = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error)) {
    if (!entry->is_symlink(error) && entry->is_regular_file(error))
      total += file_stamp(entry->path()).value_or(FileStamp{}).size;
  }
  return total;
}

/// Returns the bytes freed.
int64_t remove_record(const Path& path) {
  if (is_link(path) || !is_file(path)) return 0;
  const int64_t size = file_stamp(path).value_or(FileStamp{}).size;
  return remove_file(path) ? size : 0;
}

Strings only_hashes(Strings references) {
  std::erase_if(references, std::not_fn(is_blob_hash));
  return references;
}

/// It can always be made again, and is written once reading without it has cost this much.
Path index_path(const Path& root) { return root / ".index"; }
constexpr int64_t index_worthwhile_bytes = 1 << 20;

/// Who appended last: a mark that each append replaces with one of its own.
Path writer_path(const Path& root) { return root / ".writer"; }
constexpr size_t writer_mark_digits = 32;
/// Bounds how long a change that left no trace in the folders' stamps, such as a manifest edited in
/// place by hand, can go unnoticed.
constexpr size_t passes_between_full = 64;

}  // namespace

Retention::Entry Retention::entry_for(const Path& path, const Json& manifest) {
  Strings blobs;
  for (const Json& call : manifest["calls"].items())
    std::ranges::move(blob_references(call), std::back_inserter(blobs));
  return {file_stamp(path), true, manifest["updated_sequence"].as_int(), only_hashes(unique_items(blobs))};
}

void Retention::load_index(const Path& root) {
  const Json index = foundation::load_private_json(index_path(root));
  for (const auto& [name, row] : index.members()) {
    const FileStamp stamp{row["mtime_ns"].as_int(), row["size"].as_int(), static_cast<uint64_t>(row["inode"].as_int())};
    manifests_.try_emplace(root / name,
                           Entry{stamp, true, row["updated_sequence"].as_int(), only_hashes(row["blobs"].strings())});
  }
}

void Retention::save_index(const Path& root) const {
  Json index = Json::object();
  for (const auto& [path, entry] : manifests_) {
    if (!entry.valid || !entry.stamp) continue;
    index.set(relative_path(path, root).native(), Json::object({{"mtime_ns", entry.stamp->mtime_ns},
                                                                {"size", entry.stamp->size},
                                                                {"inode", entry.stamp->inode},
                                                                {"updated_sequence", entry.updated_sequence},
                                                                {"blobs", entry.blobs}}));
  }
  write_record(index_path(root), index.compact());
}

void Retention::refresh(const Path& root) {
  if (!std::exchange(index_loaded_, true)) load_index(root);
  std::map<Path, Entry> present;
  int64_t parsed_bytes = 0;
  for (const Path& folder : list_dir(sessions_dir(root))) {
    if (!is_link(folder) && !is_dir(folder)) continue;
    for (const Path& path : manifest_files(folder)) {
      Entry& entry = present[path] = std::exchange(manifests_[path], {});
      if (entry.valid && entry.stamp == file_stamp(path)) continue;
      entry = {};
      best_effort([&] { entry = entry_for(path, read_manifest(path)); });
      if (entry.stamp) parsed_bytes += entry.stamp->size;
    }
  }
  manifests_ = std::move(present);
  if (parsed_bytes >= index_worthwhile_bytes) best_effort([&] { save_index(root); });
}

Retention::Sight Retention::look(const Path& root) {
  return {file_stamp(blobs_dir(root)), file_stamp(sessions_dir(root)),
          try_read_bytes(writer_path(root), writer_mark_digits).value_or("")};
}

void Retention::begin_append(const Path& root) {
  // Still appending: the last append stopped midway and may have left blobs that nothing counted.
  if (std::exchange(appending_, true) || !seen_ || look(root) != *seen_) known_ = false;
  writer_ = random_hex(writer_mark_digits);
  best_effort([&] { write_atomic(writer_path(root), writer_, {.mode = 0600, .sync = false}); });
}

void Retention::note_blob(const Path& root, const std::string& hash) {
  if (blobs_.insert(hash).second) size_ += file_stamp(blob_path(root, hash)).value_or(FileStamp{}).size;
}

void Retention::note_written(const Path& path, const Json& manifest) {
  Entry& entry = manifests_[path];
  if (entry.stamp) size_ -= entry.stamp->size;
  entry = entry_for(path, manifest);
  if (entry.stamp) size_ += entry.stamp->size;
}

void Retention::apply(const Path& root, const SnapshotLimits& limits) {
  const size_t count = std::ranges::count_if(manifests_, [](const auto& manifest) { return manifest.second.valid; });
  const bool within =
      count <= limits.max_conversations.value_or(SIZE_MAX) && (!limits.max_bytes || size_ <= *limits.max_bytes);
  if (!known_ || !within || ++passes_since_full_ >= passes_between_full) full_pass(root, limits);
  seen_ = Sight{file_stamp(blobs_dir(root)), file_stamp(sessions_dir(root)), writer_};
  appending_ = false;
}

void Retention::full_pass(const Path& root, const SnapshotLimits& limits) {
  known_ = false;
  refresh(root);
  std::vector<const std::pair<const Path, Entry>*> oldest_first;
  std::unordered_map<std::string_view, size_t> references;
  for (const auto& manifest : manifests_) {
    if (manifest.second.valid) oldest_first.push_back(&manifest);
    for (const std::string& blob : manifest.second.blobs) ++references[blob];
  }
  std::ranges::sort(oldest_first, {},
                    [](const auto* manifest) { return std::tie(manifest->second.updated_sequence, manifest->first); });

  const bool collect_blobs = oldest_first.size() == manifests_.size();
  blobs_.clear();
  for (const Path& blob : list_dir(blobs_dir(root))) {
    if (blob.extension() != ".json") continue;
    if (collect_blobs && !references.contains(blob.stem().native())) {
      remove_record(blob);
    } else {
      blobs_.insert(blob.stem().native());
    }
  }
  int64_t size = limits.max_bytes ? store_size(root) : 0;
  size_t count = oldest_first.size();
  std::vector<Path> removed;
  for (const auto* manifest : oldest_first) {
    if (count-- <= limits.max_conversations.value_or(SIZE_MAX) && size <= limits.max_bytes.value_or(INT64_MAX)) break;
    size -= remove_record(manifest->first);
    removed.push_back(manifest->first);
    for (const std::string& blob : manifest->second.blobs) {
      if (--references[blob] == 0 && collect_blobs) {
        size -= remove_record(blob_path(root, blob));
        blobs_.erase(blob);
      }
    }
  }
  for (const Path& path : removed) manifests_.erase(path);
  size_ = size;
  passes_since_full_ = 0;
  known_ = true;
}

}  // namespace qorvane::context::snapshot
