#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/files.hpp"

/// Whether a name that held nothing still holds nothing, told by the folder that would hold it: no entry appears
/// in a folder, by any name or link, without moving the folder's status change time, which no program can set back.
/// One look at a folder then answers for every missing name below it.
namespace qorvane::safety {

/// A folder as `lstat` sees it; nothing there is a state of its own.
struct FolderState {
  enum class Kind { absent, folder, other } kind = Kind::absent;
  dev_t device = 0;
  ino_t inode = 0;
  int64_t modified = 0;  ///< nanoseconds
  int64_t changed = 0;

  bool operator==(const FolderState&) const = default;
};

/// The folders of one look, each looked at once however many names lie in it.
class FolderLooks {
 public:
  FolderLooks();
  const FolderState& at(const Path& folder);
  /// The nearest folder above `path` that exists, as it is now; none when that is a link or something else, whose
  /// entries lie elsewhere, or when it changed so lately that the file clock, which is coarse, may not show the next
  /// change.
  std::optional<std::pair<Path, FolderState>> nearest_above(const Path& path);

 private:
  struct ByText {
    bool operator()(const Path& a, const Path& b) const { return a.native() < b.native(); }
  };
  int64_t looked_ns_;
  std::map<Path, FolderState, ByText> seen_;
};

/// The names found missing, each with the folder that vouches for it. Not thread-safe: its owner holds a lock.
class MissingNames {
 public:
  /// Whether nothing can be at `name` now; otherwise the folder that would vouch for it is taken now, before the
  /// caller looks at `name` itself, and `found_missing` keeps it when the caller found nothing there.
  bool still_missing(const Path& name, FolderLooks& folders);
  void found_missing(const Path& name);
  void forget(const Path& name) { vouched_.erase(name.native()); }

 private:
  // Looked up for every missing store at every look: by a hash of the name rather than by its text.
  std::unordered_map<std::string, std::pair<Path, FolderState>> vouched_;
  std::unordered_map<std::string, std::pair<Path, FolderState>> taken_;
};

}  // namespace qorvane::safety
