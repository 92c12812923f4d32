#pragma once

// Raw loopback sockets for the targets that feed bytes to a server or a client of our own, as a peer would.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "base/thread.hpp"

namespace qorvane::fuzz {

/// A peer that does not answer within this long counts as hung, which is a finding.
inline constexpr int patience_ms = 10'000;

/// Connects to a loopback port from a source address of 127.0.0.0/8 that changes with every connection. The
/// side that ends a connection first waits out its time holding the pair of addresses, and the targets do
/// (they end their half of the request first); over one source address a run would use up every local port.
inline int connect_loopback(uint16_t port) {
  static std::atomic<uint32_t> next = 0;
  sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
  while (true) {
    const uint32_t source = (127U << 24) | (1U + next++ % 0xfffffeU);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(source)}};
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return fd;
    }
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (error == EINTR) continue;  // a signal of the fuzzer's own; once more, from afresh
    std::fprintf(stderr, "cannot connect to 127.0.0.1:%u: %s\n", port, std::strerror(error));
    std::abort();
  }
}

/// Closes with a reset, which leaves no connection waiting out its time: a run of the fuzzer opens more
/// connections in a minute than there are ports.
inline void close_abruptly(int fd) {
  const linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

inline size_t thread_count() {
  qorvane::wait_for_background_threads();
  size_t count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

/// Waits until the threads that serve a connection have ended, so that the leak check after an input
/// finds none of theirs half torn down. Aborts when one hangs.
inline void wait_for_threads(size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
  while (thread_count() > count) {
    if (std::chrono::steady_clock::now() > deadline) std::abort();
    std::this_thread::yield();
  }
}

/// A listening socket on a port that the system chooses, and that port.
inline std::pair<int, uint16_t> listen_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::abort();
  }
  return {fd, ntohs(address.sin_port)};
}

/// Writes what the peer takes; a peer that has gone stops the writing, and is no fault.
inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

/// Reads until the peer closes, or until `until` is found when it is not empty. Aborts when the peer hangs.
inline std::string receive(int fd, std::string_view until = {}) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
  while (until.empty() || received.find(until) == std::string::npos) {
    pollfd watched{.fd = fd, .events = POLLIN};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) std::abort();
    if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    received.append(chunk, static_cast<size_t>(got));
  }
  return received;
}

}  // namespace qorvane::fuzz
