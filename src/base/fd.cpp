/*
 * Wraps descriptor calls so that partial transfers and interrupted calls are handled in one place.
 * `make_pipe` and `read_all` throw on failure, while the write, send and single-read helpers
 * answer through their return value.
 */
#include "base/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.hpp"

namespace qorvane {

void Fd::reset(int fd) {
  // `close` may overwrite `errno`, which a caller may still need to report an earlier failure.
  const int saved = errno;
  if (fd_ >= 0) close(fd_);
  errno = saved;
  fd_ = fd;
}

Pipe make_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw OsError(errno);
  return {Fd(ends[0]), Fd(ends[1])};
}

void set_nonblocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

bool write_all(int fd, std::string_view bytes, const Deadline& deadline) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written >= 0) {
      bytes.remove_prefix(static_cast<size_t>(written));
    } else if (errno == EAGAIN) {
      pollfd writable{fd, POLLOUT};
      if (deadline.expired()) return false;
      // A timeout or an interrupted poll goes round again, where the next EAGAIN meets the
      // deadline test. Waking without POLLOUT means an error or a hang-up.
      if (poll(&writable, 1, deadline.poll_millis()) > 0 && !(writable.revents & POLLOUT)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool send_all(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

std::optional<std::string> read_some(int fd, size_t limit) {
  char buffer[65536];
  const ssize_t count = TEMP_FAILURE_RETRY(read(fd, buffer, std::min(limit, sizeof buffer)));
  if (count > 0) return std::string(buffer, static_cast<size_t>(count));
  return count < 0 && errno == EAGAIN ? std::optional(std::string()) : std::nullopt;
}

std::string read_all(int fd, size_t limit) {
  struct stat info{};
  fstat(fd, &info);
  // One byte more than a regular file holds, so that its end is seen without growing.
  std::string bytes(std::min(limit, std::max<size_t>(static_cast<size_t>(info.st_size) + 1, 4096)), '\0');
  size_t size = 0;
  while (size < limit) {
    // A pipe reports size 0, so its buffer starts at 4096 bytes and grows to 8192, 16384 and so
    // on, capped at `limit`.
    if (size == bytes.size()) bytes.resize(std::min(limit, size * 2));
    const ssize_t count = TEMP_FAILURE_RETRY(read(fd, bytes.data() + size, bytes.size() - size));
    if (count < 0) throw OsError(errno);
    if (count == 0) break;
    size += static_cast<size_t>(count);
  }
  bytes.resize(size);
  return bytes;
}

bool wait_readable(int fd, std::optional<Seconds> timeout, const std::optional<Event>& cancel) {
  const Deadline deadline(timeout);
  // `poll` skips a negative descriptor and leaves its `revents` at 0, so a missing `cancel` reads
  // as not set.
  pollfd watched[] = {{fd, POLLIN}, {cancel ? cancel->fd() : -1, POLLIN}};
  // The macro evaluates the call anew on each retry, so an interruption does not restart the full
  // timeout.
  TEMP_FAILURE_RETRY(poll(watched, 2, deadline.poll_millis()));
  return watched[0].revents != 0 && watched[1].revents == 0;
}

}  // namespace qorvane
