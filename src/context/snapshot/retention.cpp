#include "context/snapshot/retention.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "context/snapshot/records.hpp"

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

}  // namespace

Retention::Entry Retention::entry_for(const Path& path, const Json& manifest) {
  Entry entry{.stamp = file_stamp(path), .valid = true, .updated_sequence = manifest["updated_sequence"].as_int()};
  for (const Json& call : manifest["calls"].items()) {
    for (std::string_view field : blob_fields) {
      if (is_blob_hash(call[field].str())) entry.blobs.push_back(call[field].str() + ".json");
    }
  }
  entry.blobs = unique_items(entry.blobs);
  return entry;
}

void Retention::note_written(const Path& path, const Json& manifest) { manifests_[path] = entry_for(path, manifest); }

void Retention::refresh(const Path& root) {
  std::map<Path, Entry> present;
  for (const Path& folder : list_dir(sessions_dir(root))) {
    if (!is_link(folder) && !is_dir(folder)) continue;
    for (const Path& path : manifest_files(folder)) {
      Entry& entry = present[path] = std::exchange(manifests_[path], {});
      if (entry.valid && entry.stamp == file_stamp(path)) continue;
      entry = {};
      best_effort([&] { entry = entry_for(path, read_manifest(path)); });
    }
  }
  manifests_ = std::move(present);
}

void Retention::apply(const Path& root, const SnapshotLimits& limits) {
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
  if (collect_blobs) {
    for (const Path& blob : list_dir(blobs_dir(root))) {
      if (blob.extension() == ".json" && !references.contains(blob.filename().native())) remove_record(blob);
    }
  }
  int64_t size = limits.max_bytes ? store_size(root) : 0;
  size_t count = oldest_first.size();
  for (const auto* manifest : oldest_first) {
    if (count-- <= limits.max_conversations.value_or(SIZE_MAX) && size <= limits.max_bytes.value_or(INT64_MAX)) break;
    size -= remove_record(manifest->first);
    for (const std::string& blob : manifest->second.blobs) {
      if (--references[blob] == 0 && collect_blobs) size -= remove_record(blobs_dir(root) / blob);
    }
  }
}

}  // namespace qorvane::context::snapshot
