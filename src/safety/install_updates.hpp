#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <vector>

#include "base/fd.hpp"
#include "base/files.hpp"

/// What the guard of an install's files knows of updates: the program's updater exchanges the files while it holds
/// an exclusive `flock` on the install's folder (the prefix that holds `bin/`, `lib/` and `share/`), so the kernel
/// names the process that makes the exchange for as long as it runs; and the install's folders are watched, so that
/// every instance judges a change of them as it is made, whichever instance's model made it.
namespace qorvane::safety::store_guard {

/// The folder that an update of this install locks: the one above the executable's.
Path install_prefix();

/// The process that holds the update's lock on `prefix` now, as the kernel's table of locks names it.
std::optional<pid_t> update_lock_holder(const Path& prefix);

/// Waits until no process holds the update's lock on `prefix`; false when the folder cannot be opened.
bool wait_for_update_to_end(const Path& prefix);

/// The kernel's notice of each change below a few folders of the install: each held folder whole, and in the
/// folders that hold them, only the names an install or its update uses; and of each change of the mount table,
/// since a mount over a file or folder of the install changes what it shows without a notice of its folder.
class InstallWatch {
 public:
  InstallWatch();
  explicit operator bool() const { return static_cast<bool>(notices_); }
  /// Watches these folders from now on, and no other: each of `whole` for every name in it, each of `beside` only
  /// for the names of this program's own (its executable, its folders, an update's staging and journal).
  void watch(const std::vector<Path>& whole, const std::vector<Path>& beside);
  /// Blocks until something changed that counts, reading every notice that has come. False once the notices
  /// cannot be waited for.
  bool wait();

 private:
  struct Watched {
    Path folder;
    bool whole = false;
  };
  bool counts(int descriptor, std::string_view name) const;

  Fd notices_;
  Fd mounts_;
  std::map<int, Watched> watched_;
};

}  // namespace qorvane::safety::store_guard
