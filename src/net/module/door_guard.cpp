// Loaded into the helpers that the program starts (the browser, the screen server) before their own code.
// Their listening sockets let in only the process that started them, which reaches them through its
// fronts; any other connection is dropped as it is accepted, before the helper reads a byte of it. A helper
// told to send no datagrams gets none out: a browser's only road out is the program's proxy.

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "net/peer_owner.hpp"

namespace {

using AcceptFn = int (*)(int, sockaddr*, socklen_t*, int);
using PlainAcceptFn = int (*)(int, sockaddr*, socklen_t*);
using ConnectFn = int (*)(int, const sockaddr*, socklen_t);
using SendtoFn = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
using SendmsgFn = ssize_t (*)(int, const msghdr*, int);
using SendmmsgFn = int (*)(int, mmsghdr*, unsigned int, int);

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

std::optional<pid_t> keeper() {
  static const std::optional<pid_t> pid = []() -> std::optional<pid_t> {
    const char* text = std::getenv("QORVANE_DOOR_KEEPER");
    if (!text || !*text) return std::nullopt;
    return static_cast<pid_t>(std::strtol(text, nullptr, 10));
  }();
  return pid;
}

bool no_datagrams() {
  static const bool refused = [] {
    const char* text = std::getenv("QORVANE_NO_DATAGRAMS");
    return text && *text == '1';
  }();
  return refused;
}

int socket_option(int fd, int option) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0) return -1;
  return value;
}

bool internet(int fd) {
  const int domain = socket_option(fd, SO_DOMAIN);
  return domain == AF_INET || domain == AF_INET6;
}

/// Whether an accepted connection may stay: one of another family, or one from the keeper.
bool admitted(int fd) {
  if (!internet(fd)) return true;
  const std::optional<pid_t> pid = keeper();
  if (!pid) return qorvane::net::peer_trusted(fd);
  const std::optional<uint64_t> inode = qorvane::net::peer_inode(fd);
  return inode && qorvane::net::process_holds_socket(*pid, *inode);
}

int screened(int fd) {
  if (fd < 0 || admitted(fd)) return fd;
  ::close(fd);
  // What a connection that its peer gave up on reads as: every caller takes it as "accept again".
  errno = ECONNABORTED;
  return -1;
}

/// Whether a datagram to `address` on `fd` is refused.
bool refused_datagram(int fd, const sockaddr* address) {
  if (!no_datagrams() || !address || address->sa_family == AF_UNSPEC) return false;
  return socket_option(fd, SO_TYPE) == SOCK_DGRAM && internet(fd);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  static const auto real = next<AcceptFn>("accept4");
  return screened(real(fd, address, length, flags));
}

__attribute__((visibility("default"))) int accept(int fd, sockaddr* address, socklen_t* length) {
  static const auto real = next<PlainAcceptFn>("accept");
  return screened(real(fd, address, length));
}

__attribute__((visibility("default"))) int connect(int fd, const sockaddr* address, socklen_t length) {
  static const auto real = next<ConnectFn>("connect");
  if (refused_datagram(fd, address)) {
    errno = ENETUNREACH;
    return -1;
  }
  return real(fd, address, length);
}

__attribute__((visibility("default"))) ssize_t sendto(int fd, const void* bytes, size_t size, int flags,
                                                      const sockaddr* address, socklen_t length) {
  static const auto real = next<SendtoFn>("sendto");
  if (refused_datagram(fd, address)) {
    errno = ENETUNREACH;
    return -1;
  }
  return real(fd, bytes, size, flags, address, length);
}

__attribute__((visibility("default"))) ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  static const auto real = next<SendmsgFn>("sendmsg");
  if (message && refused_datagram(fd, static_cast<const sockaddr*>(message->msg_name))) {
    errno = ENETUNREACH;
    return -1;
  }
  return real(fd, message, flags);
}

__attribute__((visibility("default"))) int sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags) {
  static const auto real = next<SendmmsgFn>("sendmmsg");
  for (unsigned int at = 0; at < count; ++at) {
    if (refused_datagram(fd, static_cast<const sockaddr*>(messages[at].msg_hdr.msg_name))) {
      errno = ENETUNREACH;
      return -1;
    }
  }
  return real(fd, messages, count, flags);
}
}
