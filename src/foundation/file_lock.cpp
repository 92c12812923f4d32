#include "foundation/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include "base/locked.hpp"
#include "base/sole_fd.hpp"

namespace qorvane::foundation {
namespace {

using Acquisition = std::pair<LockRank, std::string>;
thread_local std::set<Acquisition> held_by_this_thread;

std::shared_ptr<std::mutex> mutex_for(const std::string& path) {
  static Locked<std::map<std::string, std::weak_ptr<std::mutex>>> registry;
  const auto mutexes = registry.lock();
  std::erase_if(*mutexes, [](const auto& entry) { return entry.second.expired(); });
  auto mutex = (*mutexes)[path].lock();
  if (!mutex) (*mutexes)[path] = mutex = std::make_shared<std::mutex>();
  return mutex;
}

/// Threads queue on the mutex, so only one of them at a time waits for other processes.
class HeldLock {
 public:
  explicit HeldLock(const Path& path) : mutex_(mutex_for(path)), thread_lock_(*mutex_) {
    make_dirs(path.parent_path());
    file_ = open_sole_file(path, O_RDWR | O_APPEND | O_CREAT);
    while (::flock(file_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throw OsError(errno, path.native());
    }
  }
  /// Closing alone would leave it held by a child that is between its fork and its exec.
  ~HeldLock() { ::flock(file_.get(), LOCK_UN); }

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> thread_lock_;
  /// Ours alone, so that a child forked meanwhile cannot hold the lock once we have gone.
  SoleFd file_;
};

}  // namespace

ScopeExit guard(const Path& path, LockRank rank) {
  if (is_link(path) && !path_exists(path)) throw OsError(ELOOP, path.native());
  const Acquisition wanted{rank, real_path(path)};
  auto& held = held_by_this_thread;
  if (held.contains(wanted)) return {};
  if (std::ranges::any_of(held, [&](const Acquisition& other) { return other.second == wanted.second; })) {
    throw LockOrderError("The same lock was requested with a different rank");
  }
  if (!held.empty() && wanted < *held.rbegin()) {
    throw LockOrderError("Lock order must be STORE -> SESSION -> CLAIM, then canonical path order");
  }

  auto lock = std::make_shared<HeldLock>(wanted.second);
  held.insert(wanted);
  return ScopeExit([wanted, lock = std::move(lock)]() mutable {
    held_by_this_thread.erase(wanted);
    lock.reset();
  });
}

}  // namespace qorvane::foundation
