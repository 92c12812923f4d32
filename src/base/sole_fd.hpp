#pragma once

#include <functional>

#include "base/fd.hpp"
#include "base/files.hpp"

namespace qorvane {

/// A descriptor that this process alone may hold, because its closing as the process ends is what tells a peer
/// that we have gone: the writing end of a lifeline, the master of a pseudo-terminal, a file lock, what a server
/// reads its requests from. A child forked without exec (user code's `os.fork`) lets go of each at once: its copy
/// becomes the null device under the same number, so that nothing the child still runs reads, writes or closes
/// another file in its place. A child that executes a program keeps none of them either, as they close on exec.
class SoleFd {
 public:
  SoleFd() = default;
  /// Takes what `open` returns while no fork can begin, so that no child gets it before it is known here. An
  /// empty one when `open` returns -1, with its errno.
  static SoleFd open(const std::function<int()>& open);
  SoleFd(SoleFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SoleFd& operator=(SoleFd&& other) noexcept;
  SoleFd(const SoleFd&) = delete;
  SoleFd& operator=(const SoleFd&) = delete;
  ~SoleFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  /// Closes it, with no fork between its being forgotten and its closing.
  void reset();

 private:
  int fd_ = -1;
};

/// For a socket whose closing as we end tells its peer that we have gone, but which the code that serves it closes
/// itself (a connection that a library carries): takes what `open` returns (a `socket`, an `accept4`) while no fork
/// can begin, and marks it as this process's alone for as long as its number names that very socket. A child forked
/// without exec then finds the null device under that number, as for a `SoleFd`; a number that names another file
/// by then is left alone. `open` must not wait, as no fork can begin meanwhile. Returns what `open` returned, keeping
/// its errno.
int open_sole_socket(const std::function<int()>& open);

/// As `open_file`, for a file such as a lock, which only this process may hold. Throws OsError.
SoleFd open_sole_file(const Path& path, int flags, mode_t mode = 0666);

/// A pipe of which this process alone holds its own end, and a child the other: the child sees the end of the pipe
/// once we have gone, however we ended. Both ends are close-on-exec. Throws OsError.
enum class PipeEnd { read, write };
struct SolePipe {
  SoleFd ours;
  Fd theirs;
};
SolePipe make_sole_pipe(PipeEnd ours);

}  // namespace qorvane
