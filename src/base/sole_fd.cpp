#include "base/sole_fd.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/error.hpp"

namespace qorvane {
namespace {

/// A socket that its own code closes, known by what it is as well as by its number, which may name another file
/// once that code has closed it.
struct Marked {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;

  bool still_there() const {
    struct stat now{};
    return ::fstat(fd, &now) == 0 && now.st_dev == device && now.st_ino == inode;
  }
};

/// The descriptors held alone, and a fork's hold on them: the lock is taken as a fork begins and given back on
/// both sides, so that the list the child reads is whole.
struct Held {
  Held() { pthread_atfork(take, give_back, let_go_in_child); }

  static void take() { held().mutex.lock(); }
  static void give_back() { held().mutex.unlock(); }
  /// Runs in the child alone, before anything of its own: only calls that are safe there.
  static void let_go_in_child() {
    Held& self = held();
    const auto let_go = [&](int fd) { self.null >= 0 ? ::dup3(self.null, fd, O_CLOEXEC) : ::close(fd); };
    for (const int fd : self.fds) let_go(fd);
    for (const Marked& socket : self.marked)
      if (socket.still_there()) let_go(socket.fd);
    self.mutex.unlock();
  }

  static Held& held() {
    static auto* const instance = new Held();
    return *instance;
  }

  std::mutex mutex;
  std::vector<int> fds;
  std::vector<Marked> marked;
  int null = -1;
};

}  // namespace

SoleFd SoleFd::open(const std::function<int()>& open) {
  Held& held = Held::held();
  const std::lock_guard lock(held.mutex);
  if (held.null < 0) held.null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  SoleFd taken;
  taken.fd_ = open();
  if (taken.fd_ >= 0) {
    const int saved = errno;
    held.fds.push_back(taken.fd_);
    errno = saved;
  }
  return taken;
}

int open_sole_socket(const std::function<int()>& open) {
  Held& held = Held::held();
  const std::lock_guard lock(held.mutex);
  if (held.null < 0) held.null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int fd = open();
  if (fd < 0) return fd;
  const int saved = errno;
  // One entry a number: the list grows no longer than the most descriptors ever open at once. Another number is
  // not looked at here, as another thread may be opening a file under it.
  std::erase_if(held.marked, [fd](const Marked& socket) { return socket.fd == fd; });
  if (struct stat opened{}; ::fstat(fd, &opened) == 0) held.marked.push_back({fd, opened.st_dev, opened.st_ino});
  errno = saved;
  return fd;
}

SoleFd& SoleFd::operator=(SoleFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void SoleFd::reset() {
  if (fd_ < 0) return;
  const int saved = errno;
  Held& held = Held::held();
  {
    const std::lock_guard lock(held.mutex);
    std::erase(held.fds, fd_);
    ::close(fd_);
  }
  fd_ = -1;
  errno = saved;
}

SoleFd open_sole_file(const Path& path, int flags, mode_t mode) {
  if (path.native().find('\0') != std::string::npos) throw OsError(EINVAL, path.native());
  SoleFd file =
      SoleFd::open([&] { return static_cast<int>(TEMP_FAILURE_RETRY(::open(path.c_str(), flags | O_CLOEXEC, mode))); });
  if (!file) throw OsError(errno, path.native());
  return file;
}

SolePipe make_sole_pipe(PipeEnd ours) {
  Fd theirs;
  SoleFd own = SoleFd::open([&] {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    const bool reading = ours == PipeEnd::read;
    theirs.reset(ends[reading ? 1 : 0]);
    return ends[reading ? 0 : 1];
  });
  if (!own) throw OsError(errno);
  return {std::move(own), std::move(theirs)};
}

}  // namespace qorvane
