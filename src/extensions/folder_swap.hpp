#pragma once

#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/sole_fd.hpp"

namespace qorvane::extensions {

/// Replaces an installed extension's folder so that no stop, crash or kill leaves in its place a copy that never
/// loaded. While the swap is undecided, a journal beside the folder (`.<name>.swap`) marks it, the earlier copy is
/// set aside as `.<name>.old`, and the account's home keeps the record that decides: whether there was an earlier
/// copy, the approval it had, and a token that the journal repeats. The swap holds the account's lock of the folder
/// throughout, so another process starting meanwhile leaves it alone; the next start after a stop (`recover_swaps`)
/// puts the earlier copy and its approval back. Deleting the journal is the moment the new copy is kept.
class FolderSwap {
 public:
  /// Takes the folder's lock, writes the record and the journal, then sets the current folder aside, if there is
  /// one. Throws OsError, and Error when another process is replacing the same folder.
  explicit FolderSwap(Path target);
  /// The same with the lock that `lock_install` gave, for an installer that prepares the new copy beside the folder
  /// first.
  FolderSwap(Path target, SoleFd lock);
  FolderSwap(const FolderSwap&) = delete;
  FolderSwap& operator=(const FolderSwap&) = delete;
  /// Undoes the swap unless it was kept or undone already. Never throws.
  ~FolderSwap();

  /// The new copy stays and the earlier one goes.
  void keep();
  /// The new copy goes; the earlier one and its approval are back. Never throws.
  void undo() noexcept;

  bool had_earlier() const { return had_earlier_; }
  const Path& target() const { return target_; }

 private:
  Path target_;
  Path backup_;
  Path journal_;
  SoleFd lock_;
  bool had_earlier_ = false;
  Json approval_;
  bool decided_ = false;
};

/// The lock that every replacement of `target` holds, for as long as the result lives. Throws Error when another
/// process holds it, and OsError.
SoleFd lock_install(const Path& target);

/// What a start found of the swaps that stopped processes left.
struct Recovered {
  std::vector<Path> undone;     ///< the folders whose cut-off install was undone
  std::vector<Path> set_aside;  ///< journals that this account did not write, by their new names
  void add(Recovered more);
};

/// Undoes every swap in `root` that a stopped process left undecided, and removes the earlier copies that a kept
/// swap had not removed yet. A swap whose maker still runs is left to it. A journal that this account did not
/// write (one that came with the project's files) decides nothing: it is set aside. Never throws.
Recovered recover_swaps(const Path& root);
/// Both roots: the project's and the account's.
Recovered recover_interrupted_installs();

}  // namespace qorvane::extensions
