#pragma once

#include "base/files.hpp"
#include "base/json.hpp"

namespace qorvane::extensions {

/// Replaces an installed extension's folder so that no stop, crash or kill leaves in its place a copy that never
/// loaded. While the swap is undecided, a journal beside the folder (`.<name>.swap`) names the earlier copy, set
/// aside as `.<name>.old`; the account keeps the approval that copy had. The next start (`recover_swaps`) finds the
/// journal and puts the earlier copy and its approval back. Deleting the journal is the moment the new copy is kept.
class FolderSwap {
 public:
  /// Writes the journal, then sets the current folder aside, if there is one. Throws OsError.
  explicit FolderSwap(Path target);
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
  bool had_earlier_ = false;
  Json approval_;
  bool decided_ = false;
};

/// Undoes every swap in `root` that a stopped process left undecided, and removes the earlier copies that a kept
/// swap had not removed yet. Never throws.
void recover_swaps(const Path& root);
/// Both roots: the project's and the account's.
void recover_interrupted_installs();

}  // namespace qorvane::extensions
