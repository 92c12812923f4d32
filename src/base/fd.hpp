#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/event.hpp"

namespace qorvane {

/// Owns a file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};
/// Both ends are close-on-exec. Throws OsError.
Pipe make_pipe();
void set_nonblocking(int fd, bool on = true);

/// Writes everything, waiting where the descriptor is full. False on an error or past the deadline.
bool write_all(int fd, std::string_view bytes, const Deadline& deadline = {});
/// Sends everything on a socket, waiting while it is full, and never raises SIGPIPE. False once the peer has gone
/// or on another error.
bool send_all(int socket, std::string_view bytes);
/// One read. Empty when a non-blocking descriptor has nothing; no value at the end or on an error.
std::optional<std::string> read_some(int fd, size_t limit = 65536);
/// Reads to the end, or up to `limit` bytes. Throws OsError.
std::string read_all(int fd, size_t limit = SIZE_MAX);
/// True when a read would not block; false when the time ran out or `cancel` was set.
bool wait_readable(int fd, std::optional<Seconds> timeout = {}, const std::optional<Event>& cancel = {});

}  // namespace qorvane
