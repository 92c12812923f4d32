/*
 * Tells that a path is still empty by comparing its folder's state from an earlier look with the
 * state now. The order of calls matters: `still_missing` takes the folder's state, the caller
 * looks at the name, and `found_missing` then makes that state the voucher. An entry created in
 * between therefore shows as a changed folder at the next look.
 */
#include "safety/missing_names.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

namespace qorvane::safety {
namespace {

/// A folder vouches for what it holds only once its times lie this far behind the look.
constexpr int64_t settling_ns = 50'000'000;

int64_t nanoseconds(const timespec& time) { return (time.tv_sec * 1'000'000'000) + time.tv_nsec; }

}  // namespace

FolderLooks::FolderLooks()
    : looked_ns_(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count()) {}

const FolderState& FolderLooks::at(const Path& folder) {
  const auto [found, added] = seen_.try_emplace(folder);
  if (!added) return found->second;
  struct stat status{};
  if (::lstat(folder.c_str(), &status) == 0) {
    found->second = {.kind = S_ISDIR(status.st_mode) ? FolderState::Kind::folder : FolderState::Kind::other,
                     .device = status.st_dev,
                     .inode = status.st_ino,
                     .modified = nanoseconds(status.st_mtim),
                     .changed = nanoseconds(status.st_ctim)};
  }
  return found->second;
}

std::optional<std::pair<Path, FolderState>> FolderLooks::nearest_above(const Path& path) {
  // The walk ends before the root, which has no relative path, so the root never vouches.
  for (Path folder = path.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
    const FolderState& found = at(folder);
    if (found.kind == FolderState::Kind::absent) continue;
    // A folder changed 30 ms before the look is refused, one changed 60 ms before it vouches.
    if (found.kind != FolderState::Kind::folder || std::max(found.modified, found.changed) + settling_ns >= looked_ns_)
      return std::nullopt;
    return std::pair{folder, found};
  }
  return std::nullopt;
}

bool MissingNames::still_missing(const Path& name, FolderLooks& folders) {
  const auto vouched = vouched_.find(name.native());
  // With only `/a` there, it vouches for `/a/b/c`: creating `/a/b` moves the times of `/a`, and
  // the voucher fails.
  if (vouched != vouched_.end() && folders.at(vouched->second.first) == vouched->second.second) return true;
  if (vouched != vouched_.end()) vouched_.erase(vouched);
  if (auto above = folders.nearest_above(name)) {
    taken_.insert_or_assign(name.native(), std::move(*above));
  } else {
    taken_.erase(name.native());
  }
  return false;
}

void MissingNames::found_missing(const Path& name) {
  const auto taken = taken_.find(name.native());
  if (taken == taken_.end()) return;
  vouched_.insert_or_assign(name.native(), std::move(taken->second));
  taken_.erase(taken);
}

}  // namespace qorvane::safety
