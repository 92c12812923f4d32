/*
 * Takes connections on a loopback port and passes their bytes to one fixed target port, also on
 * loopback. An acceptor thread runs accept_each, which enters each admitted client in the
 * SocketSet and gives it a detached thread. That thread connects to the target, checks who serves
 * it and copies bytes until the relay ends. Front, acceptor and relay threads share one State, so
 * a relay may outlast its Front. Stopping only shuts sockets down; the threads that own them then
 * wake and close them.
 */
#include "net/front.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/thread.hpp"
#include "net/doors.hpp"
#include "net/peer_owner.hpp"

namespace qorvane::net {
namespace {

constexpr size_t piece_bytes = 65'536;
constexpr int connect_ms = 5'000;

sockaddr_in loopback(uint16_t port) {
  return {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
}

// Connects in non-blocking mode so that the wait can be bounded by connect_ms. POLLOUT also rises
// when a connect has failed, so SO_ERROR tells the real outcome. Failure gives an empty Fd.
Fd connect_loopback(uint16_t port) {
  Fd socket(open_sole_socket([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }));
  if (!socket) return {};
  const sockaddr_in address = loopback(port);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return {};
    pollfd waiting{.fd = socket.get(), .events = POLLOUT, .revents = 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (::poll(&waiting, 1, connect_ms) <= 0 || ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
        error != 0)
      return {};
  }
  // Back to blocking mode, because relay takes any failed recv but EINTR for a broken connection,
  // EAGAIN included.
  set_nonblocking(socket.get(), false);
  return socket;
}

}  // namespace

std::pair<SoleFd, uint16_t> listen_on_loopback(int backlog, std::string_view subject) {
  SoleFd listener = SoleFd::open([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  // Port 0 lets the kernel choose a free port; getsockname then writes the chosen one into this
  // same address.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener.get(), backlog) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw OsError(errno, subject);
  }
  note_door(listener.get());
  return {std::move(listener), ntohs(address.sin_port)};
}

void accept_each(int listener, const std::function<bool(int client)>& admit,
                 const std::function<void(Fd client)>& serve, const std::function<void(Fd client)>& turn_away) {
  // Each connection is taken while no fork can begin, which must not wait: it is taken once one is there.
  set_nonblocking(listener, true);
  while (true) {
    pollfd waiting{.fd = listener, .events = POLLIN, .revents = 0};
    if (::poll(&waiting, 1, -1) < 0 && errno != EINTR) return;
    Fd client(open_sole_socket([listener] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }));
    if (!client) {
      // An interrupted poll, or a connection that vanished before it was accepted, says nothing
      // against the listener.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return;  // the listener was shut down
    }
    if (!admit(client.get())) continue;
    // The descriptor travels as a plain int: an Fd held by the thread's function would close it
    // when the thread cannot start, while the SocketSet still listed it.
    const int fd = client.release();
    try {
      named_thread("relay", [serve, fd] { serve(Fd(fd)); }).detach();
    } catch (const std::system_error&) {
      turn_away(Fd(fd));
    }
  }
}

void relay(int one, int other, std::string_view opening) {
  pollfd ends[2] = {{.fd = one, .events = POLLIN, .revents = 0}, {.fd = other, .events = POLLIN, .revents = 0}};
  std::string piece(piece_bytes, '\0');
  // Counts the directions still flowing. One side may finish sending and still receive: a client
  // that half-closes after its request gets the whole reply.
  int open = 2;
  size_t opened = 0;  ///< bytes of `opening` that `one` has sent
  while (open > 0) {
    if (::poll(ends, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int side = 0; side < 2; ++side) {
      if (ends[side].fd < 0 || !(ends[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int to = side == 0 ? other : one;
      const ssize_t got = ::recv(ends[side].fd, piece.data(), piece.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return;
      if (got == 0) {
        ::shutdown(to, SHUT_WR);
        // poll skips a negative descriptor, so an ended side does not wake the loop again and
        // again.
        ends[side].fd = -1;
        --open;
        continue;
      }
      // What matches the opening is the opening itself, and goes on as it comes.
      for (ssize_t at = 0; side == 0 && at < got && opened < opening.size(); ++at, ++opened) {
        // The count carries over between pieces. With the opening "RFB ", the pieces "RF" and "B
        // 003" bring it to 2 and then 4, and both go on. "GET /" fails at its first byte, before
        // anything of that piece is sent.
        if (piece[size_t(at)] != opening[opened]) return;
      }
      if (!send_all(to, std::string_view(piece.data(), size_t(got)))) return;
    }
  }
}

bool SocketSet::admit(int client) {
  const std::lock_guard lock(mutex_);
  if (stopped_ || clients_ >= max_clients_) return false;
  open_.insert(client);
  // Counted apart from open_, which also holds upstream sockets: 64 clients can mean 128
  // descriptors.
  ++clients_;
  return true;
}

// Checks stopped_ under the lock that stop takes, so a socket is either refused here or shut down
// there.
bool SocketSet::track(int upstream) {
  const std::lock_guard lock(mutex_);
  if (stopped_) return false;
  open_.insert(upstream);
  return true;
}

// Takes the number out before closing it; otherwise the kernel could give it to a new socket,
// which stop would then shut down. `client` must be true just for sockets that admit took in, or
// the count goes wrong.
void SocketSet::forget(Fd& fd, bool client) {
  {
    const std::lock_guard lock(mutex_);
    open_.erase(fd.get());
    if (client) --clients_;
  }
  fd.reset();
}

size_t SocketSet::clients() const {
  const std::lock_guard lock(mutex_);
  return clients_;
}

void SocketSet::stop() {
  const std::lock_guard lock(mutex_);
  stopped_ = true;
  for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

struct Front::State {
  SoleFd listener;
  uint16_t target = 0;
  std::string opening;
  SocketSet sockets{max_connections};
  std::thread acceptor;

  void serve(Fd client) {
    Fd upstream = connect_loopback(target);
    // A helper that has ended leaves its port free, and another account may listen there: the client's bytes
    // (keys typed into a live view, a debugging session) go only to a server of this account.
    if (upstream && !served_by_own_account(upstream.get())) upstream.reset();
    if (upstream && sockets.track(upstream.get())) {
      relay(client.get(), upstream.get(), opening);
      sockets.forget(upstream, false);
    }
    sockets.forget(client, true);
  }
  // The set is stopped first, so a connection accepted before the listener goes down is refused by
  // admit.
  void stop() {
    sockets.stop();
    ::shutdown(listener.get(), SHUT_RDWR);
  }
};

Front::Front(uint16_t target_port, std::string opening) : state_(std::make_shared<State>()) {
  state_->target = target_port;
  state_->opening = std::move(opening);
  std::tie(state_->listener, port_) = listen_on_loopback(64, "a front on loopback");
  note_helper_port(target_port);
  state_->acceptor = named_thread("front", [state = state_] {
    // The peer check comes before admit, so a refused connection takes up no place. The serving
    // function holds its own share of the state because its copy lives on in a detached thread.
    accept_each(
        state->listener.get(),
        // Another account's connection ends here, before the helper has seen a byte of it.
        [&](int client) { return peer_trusted(client) && state->sockets.admit(client); },
        [state](Fd client) { state->serve(std::move(client)); },
        [&](Fd client) { state->sockets.forget(client, true); });
  });
}

// Joins the acceptor only; relay threads end by themselves once their sockets are shut down.
Front::~Front() {
  state_->stop();
  if (state_->acceptor.joinable()) state_->acceptor.join();
  forget_helper_port(state_->target);
}

}  // namespace qorvane::net
