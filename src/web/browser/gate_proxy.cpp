#include "web/browser/gate_proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace qorvane::web {
namespace {

constexpr int handshake_ms = 10'000;
constexpr int connect_ms = 10'000;
constexpr size_t piece_bytes = 65'536;

// The replies of SOCKS5 that the browser tells apart.
constexpr char reply_ok = 0x00;
constexpr char reply_refused_by_rule = 0x02;
constexpr char reply_unreachable = 0x04;
constexpr char reply_connection_refused = 0x05;
constexpr char reply_unsupported = 0x07;
constexpr char reply_bad_address = 0x08;

/// Exactly `count` bytes, or nothing when the peer ends or stays silent.
std::optional<std::string> read_exact(int fd, size_t count) {
  std::string bytes;
  while (bytes.size() < count) {
    pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&waiting, 1, handshake_ms) <= 0) return std::nullopt;
    char buffer[512];
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    bytes.append(buffer, size_t(got));
  }
  return bytes;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(size_t(sent));
  }
  return true;
}

bool send_reply(int fd, char code) {
  return send_all(fd, std::string("\x05", 1) + code + std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
}

/// A connected socket, or the reply that says why there is none.
std::variant<Fd, char> connect_to(const sockaddr& address, socklen_t length) {
  Fd socket(::socket(address.sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return reply_unreachable;
  if (::connect(socket.get(), &address, length) != 0) {
    if (errno != EINPROGRESS) return errno == ECONNREFUSED ? reply_connection_refused : reply_unreachable;
    pollfd waiting{.fd = socket.get(), .events = POLLOUT, .revents = 0};
    if (::poll(&waiting, 1, connect_ms) <= 0) return reply_unreachable;
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return error == ECONNREFUSED ? reply_connection_refused : reply_unreachable;
  }
  set_nonblocking(socket.get(), false);
  return socket;
}

struct Target {
  std::string host;
  uint16_t port = 0;
};

/// The greeting and the CONNECT request; no value when the peer spoke something else.
std::optional<Target> read_request(int fd) {
  const auto greeting = read_exact(fd, 2);
  if (!greeting || (*greeting)[0] != 0x05) return std::nullopt;
  const auto methods = read_exact(fd, static_cast<unsigned char>((*greeting)[1]));
  if (!methods) return std::nullopt;
  if (methods->find('\x00') == std::string::npos) {
    send_all(fd, std::string("\x05\xFF", 2));  // only the method without a password is offered
    return std::nullopt;
  }
  if (!send_all(fd, std::string("\x05\x00", 2))) return std::nullopt;
  const auto head = read_exact(fd, 4);
  if (!head || (*head)[0] != 0x05) return std::nullopt;
  Target target;
  const char kind = (*head)[3];
  if (kind == 0x03) {
    const auto size = read_exact(fd, 1);
    const auto name = size ? read_exact(fd, static_cast<unsigned char>((*size)[0])) : std::nullopt;
    if (!name) return std::nullopt;
    target.host = *name;
  } else if (kind == 0x01 || kind == 0x04) {
    const auto raw = read_exact(fd, kind == 0x01 ? 4 : 16);
    if (!raw) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(kind == 0x01 ? AF_INET : AF_INET6, raw->data(), text, sizeof text);
    target.host = text;
  } else {
    send_reply(fd, reply_bad_address);
    return std::nullopt;
  }
  const auto port = read_exact(fd, 2);
  if (!port) return std::nullopt;
  target.port = uint16_t(static_cast<unsigned char>((*port)[0]) << 8 | static_cast<unsigned char>((*port)[1]));
  if ((*head)[1] != 0x01) {  // only CONNECT: no listening, no datagrams
    send_reply(fd, reply_unsupported);
    return std::nullopt;
  }
  return target;
}

/// Copies both ways until both have ended, or one fails.
void relay(int client, int upstream) {
  pollfd ends[2] = {{.fd = client, .events = POLLIN, .revents = 0}, {.fd = upstream, .events = POLLIN, .revents = 0}};
  std::string piece(piece_bytes, '\0');
  int open = 2;
  while (open > 0) {
    if (::poll(ends, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int side = 0; side < 2; ++side) {
      if (ends[side].fd < 0 || !(ends[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int other = side == 0 ? upstream : client;
      const ssize_t got = ::recv(ends[side].fd, piece.data(), piece.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return;
      if (got == 0) {
        ::shutdown(other, SHUT_WR);
        ends[side].fd = -1;
        --open;
        continue;
      }
      if (!send_all(other, std::string_view(piece.data(), size_t(got)))) return;
    }
  }
}

}  // namespace

struct GateProxy::State {
  Fd listener;
  std::mutex rules_mutex;  ///< held while the rules run, so that none runs once `stop` returns
  GateRules rules;
  std::mutex mutex;
  std::set<int> open;  ///< sockets in use, so that `stop` can cut them; closed only once taken out
  bool stopping = false;
  std::thread acceptor;

  /// Takes the socket into the set; false when the proxy is stopping.
  bool track(int fd) {
    const std::lock_guard lock(mutex);
    if (stopping) return false;
    open.insert(fd);
    return true;
  }
  void forget(Fd& fd) {
    {
      const std::lock_guard lock(mutex);
      open.erase(fd.get());
    }
    fd.reset();
  }
  bool allowed(const sockaddr& address) {
    const std::lock_guard lock(rules_mutex);
    return rules.allowed && rules.allowed(address);
  }
  void note_refusal(const std::string& target) {
    const std::lock_guard lock(rules_mutex);
    if (rules.refused) rules.refused(target);
  }
  void stop() {
    {
      const std::lock_guard lock(rules_mutex);
      rules = {};
    }
    {
      const std::lock_guard lock(mutex);
      stopping = true;
      for (const int fd : open) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listener.get(), SHUT_RDWR);
  }

  void serve(Fd client) {
    if (const auto target = read_request(client.get())) {
      Fd upstream = open_upstream(client.get(), *target);
      if (upstream && track(upstream.get())) {
        relay(client.get(), upstream.get());
        forget(upstream);
      }
    }
    forget(client);
  }

  /// Resolves the name and connects to the first address that the rule allows; answers the browser either way.
  Fd open_upstream(int client, const Target& target) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(target.host.c_str(), std::to_string(target.port).c_str(), &hints, &found) != 0) {
      send_reply(client, reply_unreachable);
      return {};
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, ::freeaddrinfo);
    char failure = reply_unreachable;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
      if (!allowed(*entry->ai_addr)) {
        failure = reply_refused_by_rule;
        continue;
      }
      auto connected = connect_to(*entry->ai_addr, entry->ai_addrlen);
      if (auto* socket = std::get_if<Fd>(&connected)) {
        if (send_reply(client, reply_ok)) return std::move(*socket);
        return {};
      }
      if (failure != reply_refused_by_rule) failure = std::get<char>(connected);
    }
    if (failure == reply_refused_by_rule) note_refusal(fmt::format("{}:{}", target.host, target.port));
    send_reply(client, failure);
    return {};
  }
};

GateProxy::GateProxy(GateRules rules) : state_(std::make_shared<State>()) {
  state_->rules = std::move(rules);
  state_->listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!state_->listener) throw OsError(errno, "a socket for the browser's proxy");
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  socklen_t length = sizeof address;
  if (::bind(state_->listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(state_->listener.get(), 128) != 0 ||
      ::getsockname(state_->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw OsError(errno, "the browser's proxy");
  }
  port_ = ntohs(address.sin_port);
  state_->acceptor = std::thread([state = state_] {
    while (true) {
      Fd client(::accept4(state->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down
      }
      if (!state->track(client.get())) return;
      // Each connection owns a share of the state, so it may outlive the proxy's owner.
      std::thread([state, client = std::move(client)]() mutable { state->serve(std::move(client)); }).detach();
    }
  });
}

GateProxy::~GateProxy() {
  state_->stop();
  if (state_->acceptor.joinable()) state_->acceptor.join();
}

}  // namespace qorvane::web
