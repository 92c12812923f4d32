#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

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

/// What an update writes into the install, published by the updater before it takes the update's lock and held
/// until it has given the lock back, so that every instance can tell what the update wrote from what another process
/// wrote meanwhile. Paths are below the prefix, with "/" between components.
struct UpdateRecord {
  /// Each file the update writes, with the SHA-256 of the bytes it writes, and each folder, with none.
  std::map<std::string, std::optional<std::string>> entries;
  /// What the update replaces whole: a file, or a folder with all it holds.
  std::vector<std::string> replaced;
};

/// The record as it is published and journaled, and read back; none for what is not one.
Json record_json(const UpdateRecord& record);
std::optional<UpdateRecord> record_from_json(const Json& parsed);

/// Makes the record readable through this process until the descriptor is closed: a sealed memory file that no
/// process can change, at a number that only this process names. None when it could not be made.
Fd publish_update_record(const UpdateRecord& record);

/// The record that the process `holder` publishes, read through its own descriptors; none where it publishes none.
std::optional<UpdateRecord> update_record_of(pid_t holder);

/// The first name that the update replaced below `prefix` and that does not hold what the record says it wrote (a
/// file of other bytes, a name it did not write, one it wrote that is gone); none when each holds just that. Names
/// within `left` are not looked at.
std::optional<std::string> departs_from(const UpdateRecord& record, const Path& prefix,
                                        const std::vector<std::string>& left = {});

/// A file as the kernel names it, whatever its path.
using Inode = std::pair<dev_t, ino_t>;

/// The kernel's notice of each change below a few folders of the install: each held folder whole, and in the
/// folders that hold them, only the names an install or its update uses; and of each change of the mount table,
/// since a mount over a file or folder of the install changes what it shows without a notice of its folder.
///
/// It also tells a look which of the install's names need no status call: a folder that is watched, and a file
/// that is quiet. A file is quiet once it is watched by its inode (which hears of a change made through any of its
/// names) and the kernel granted a read lease on it, which it grants only while nothing has the file open for
/// writing; it stays quiet until the file is opened again by anyone, since a shared mapping can write to it with no
/// notice for as long as such an open lasts. Such a file is found without a writer once the kernel grants a read
/// lease on it again, while nothing has it open for writing: the writes made before are in its status by then, so a
/// look that began after that and finds the file as it was known makes it quiet again, unless it was opened since.
/// Every notice of any kind, and a change of the mount table, moves `disturbances`: a look that finds it where it
/// was at the start of its last whole look may skip what is watched.
class InstallWatch {
 public:
  InstallWatch();
  explicit operator bool() const { return static_cast<bool>(notices_); }
  /// Watches these folders from now on, and no other: each of `whole` for every name in it, each of `beside` only
  /// for the names of this program's own (its executable, its folders, an update's staging and journal). Each of
  /// `files`, a file of the install as a look knows it, is watched by its inode and made quiet where it can be.
  void watch(const std::vector<Path>& whole, const std::vector<Path>& beside,
             const std::vector<std::pair<std::string, Inode>>& files = {});
  /// Blocks until something changed that counts, reading every notice that has come. False once the notices
  /// cannot be waited for.
  bool wait();
  /// How many notices and new watches there have been, every notice that has come read first. None where this
  /// kernel may open a file without telling its watch, so that nothing may be skipped.
  std::optional<uint64_t> disturbances();
  bool quiet(Inode file);
  bool watches_folder(Inode folder);
  /// What the watch answers for, asked of many names under one hold of its lock.
  class Answers {
   public:
    explicit Answers(InstallWatch& watch) : watch_(watch), lock_(watch.mutex_) {}
    bool quiet(Inode file) const { return watch_.quiet_.contains(file); }
    bool watches_folder(Inode folder) const { return watch_.folders_.contains(folder); }

   private:
    InstallWatch& watch_;
    std::lock_guard<std::mutex> lock_;
  };
  /// The files found without a writer since anything last opened them, as a look begins to read them.
  std::set<Inode> without_writer();
  /// Each of these, taken from `without_writer` before a look read it and found it as it was known, is quiet again
  /// where nothing has opened it since.
  void quiet_again(const std::vector<Inode>& files);

 private:
  struct Watched {
    bool whole = false;
    bool file = false;
    Inode inode;
    std::string path;  ///< a file's name as it was watched
  };
  /// With the lock held.
  void read_notices();
  bool counts(const Watched& watched, std::string_view name) const;
  /// With the lock held: whether a file opened since it was last found without a writer may be written now, where
  /// a write through a shared mapping raises no notice. A file found without one leaves the set.
  bool writer_may_be_open();

  std::mutex mutex_;
  Fd notices_;
  Fd mounts_;
  bool may_skip_ = false;
  std::map<int, Watched> watched_;
  std::set<Inode> folders_;
  std::set<Inode> quiet_;
  std::set<Inode> without_writer_;
  std::set<int> opened_;        ///< the watches of files that something opened, until found without a writer
  std::map<int, Fd> checkers_;  ///< a descriptor of each such file, kept so that its check opens it only once
  uint64_t disturbances_ = 0;
  bool counted_ = false;
};

}  // namespace qorvane::safety::store_guard
