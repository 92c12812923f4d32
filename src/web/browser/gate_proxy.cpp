#include "web/browser/gate_proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <variant>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/sole_fd.hpp"
#include "base/thread.hpp"
#include "net/front.hpp"
#include "net/peer_owner.hpp"

namespace qorvane::web {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int connect_ms = 10'000;

// The replies of SOCKS5 that the browser tells apart.
constexpr char reply_ok = 0x00;
constexpr char reply_refused_by_rule = 0x02;
constexpr char reply_unreachable = 0x04;
constexpr char reply_connection_refused = 0x05;
constexpr char reply_unsupported = 0x07;
constexpr char reply_bad_address = 0x08;

/// Exactly `count` bytes, or nothing when the peer ends or the deadline passes first.
std::optional<std::string> read_exact(int fd, size_t count, Clock::time_point deadline) {
  std::string bytes;
  while (bytes.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
    if (left <= 0 || ::poll(&waiting, 1, int(left)) <= 0) return std::nullopt;
    char buffer[512];
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    bytes.append(buffer, size_t(got));
  }
  return bytes;
}

bool send_reply(int fd, char code) {
  return send_all(fd, std::string("\x05", 1) + code + std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
}

/// A host name as a browser sends it holds only printable ASCII without spaces; anything else (a NUL
/// that would cut it short, a line break for the refusal note) is no name at all.
bool plausible_host(std::string_view host) {
  return !host.empty() && std::ranges::all_of(host, [](char c) { return c > ' ' && c < 0x7F; });
}

std::vector<GateAddress> resolve_by_system(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return {};
  std::vector<GateAddress> addresses;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    GateAddress& each = addresses.emplace_back();
    std::memcpy(&each.address, entry->ai_addr, entry->ai_addrlen);
    each.length = entry->ai_addrlen;
  }
  ::freeaddrinfo(found);
  return addresses;
}

/// A connected socket, or the reply that says why there is none.
std::variant<Fd, char> connect_to(const sockaddr& address, socklen_t length) {
  Fd socket(
      open_sole_socket([&] { return ::socket(address.sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }));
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

/// The greeting and the CONNECT request; no value when the peer spoke something else or took too long.
std::optional<Target> read_request(int fd, Clock::time_point deadline) {
  const auto read = [&](size_t count) { return read_exact(fd, count, deadline); };
  const auto greeting = read(2);
  if (!greeting || (*greeting)[0] != 0x05) return std::nullopt;
  const auto methods = read(static_cast<unsigned char>((*greeting)[1]));
  if (!methods) return std::nullopt;
  if (methods->find('\x00') == std::string::npos) {
    send_all(fd, std::string("\x05\xFF", 2));  // only the method without a password is offered
    return std::nullopt;
  }
  if (!send_all(fd, std::string("\x05\x00", 2))) return std::nullopt;
  const auto head = read(4);
  if (!head || (*head)[0] != 0x05) return std::nullopt;
  Target target;
  const char kind = (*head)[3];
  if (kind == 0x03) {
    const auto size = read(1);
    const auto name = size ? read(static_cast<unsigned char>((*size)[0])) : std::nullopt;
    if (!name) return std::nullopt;
    target.host = *name;
  } else if (kind == 0x01 || kind == 0x04) {
    const auto raw = read(kind == 0x01 ? 4 : 16);
    if (!raw) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(kind == 0x01 ? AF_INET : AF_INET6, raw->data(), text, sizeof text);
    target.host = text;
  } else {
    send_reply(fd, reply_bad_address);
    return std::nullopt;
  }
  const auto port = read(2);
  if (!port) return std::nullopt;
  target.port = uint16_t(static_cast<unsigned char>((*port)[0]) << 8 | static_cast<unsigned char>((*port)[1]));
  if ((*head)[1] != 0x01) {  // only CONNECT: no listening, no datagrams
    send_reply(fd, reply_unsupported);
    return std::nullopt;
  }
  if (!plausible_host(target.host)) {
    send_reply(fd, reply_unreachable);
    return std::nullopt;
  }
  return target;
}

}  // namespace

struct GateProxy::State {
  SoleFd listener;
  std::mutex rules_mutex;  ///< held while the rules run, so that none runs once `stop` returns
  GateRules rules;
  uid_t owner = 0;
  std::chrono::milliseconds handshake_time{};
  net::SocketSet sockets{max_connections};
  std::mutex waiting_mutex;
  std::list<int> waiting;  ///< clients yet to finish their request, the longest waiting first
  std::thread acceptor;

  /// Takes a new client in, cutting the one that has waited longest when too many wait; false when the proxy
  /// is stopping or serves as many as it may.
  bool admit(int fd) {
    if (!sockets.admit(fd)) return false;
    // A client still waiting is not closed yet: it leaves the list before its socket is.
    const std::lock_guard lock(waiting_mutex);
    if (waiting.size() >= max_waiting) {
      ::shutdown(waiting.front(), SHUT_RDWR);
      waiting.pop_front();
    }
    waiting.push_back(fd);
    return true;
  }
  void done_waiting(int fd) {
    const std::lock_guard lock(waiting_mutex);
    waiting.remove(fd);
  }
  bool allowed(const sockaddr& address) {
    const std::lock_guard lock(rules_mutex);
    return rules.allowed && rules.allowed(address);
  }
  void note_refusal(const std::string& target) {
    const std::lock_guard lock(rules_mutex);
    if (rules.refused) rules.refused(target);
  }
  std::vector<GateAddress> resolve(const std::string& host, uint16_t port) {
    decltype(rules.resolve) resolver;
    {
      const std::lock_guard lock(rules_mutex);
      resolver = rules.resolve;
    }
    // A lookup may take long, and must not hold up `stop`.
    return resolver ? resolver(host, port) : resolve_by_system(host, port);
  }
  void stop() {
    {
      const std::lock_guard lock(rules_mutex);
      rules = {};
    }
    sockets.stop();
    ::shutdown(listener.get(), SHUT_RDWR);
  }

  void serve(Fd client) {
    std::optional<Target> target;
    if (net::peer_uid(client.get()) == owner) target = read_request(client.get(), Clock::now() + handshake_time);
    done_waiting(client.get());
    if (target) {
      Fd upstream = open_upstream(client.get(), *target);
      if (upstream && sockets.track(upstream.get())) {
        net::relay(client.get(), upstream.get());
        sockets.forget(upstream, false);
      }
    }
    sockets.forget(client, true);
  }

  /// Resolves the name and connects to the first address that the rule allows; answers the browser either way.
  Fd open_upstream(int client, const Target& target) {
    const std::vector<GateAddress> addresses = resolve(target.host, target.port);
    char failure = reply_unreachable;
    for (const GateAddress& each : addresses) {
      const auto& address = reinterpret_cast<const sockaddr&>(each.address);
      if (!allowed(address)) {
        failure = reply_refused_by_rule;
        continue;
      }
      auto connected = connect_to(address, each.length);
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
  state_->owner = rules.owner;
  state_->handshake_time = rules.handshake_time;
  state_->rules = std::move(rules);
  uint16_t port = 0;
  std::tie(state_->listener, port) = net::listen_on_loopback(128, "the browser's proxy");
  port_ = port;
  // Each connection owns a share of the state, so it may outlive the proxy's owner. One past the most at once is
  // closed unanswered.
  state_->acceptor = named_thread("browser-gate", [state = state_] {
    net::accept_each(
        state->listener.get(), [&](int client) { return state->admit(client); },
        [state](Fd client) { state->serve(std::move(client)); },
        [&](Fd client) {
          state->done_waiting(client.get());
          state->sockets.forget(client, true);
        });
  });
}

GateProxy::~GateProxy() {
  state_->stop();
  if (state_->acceptor.joinable()) state_->acceptor.join();
}

size_t GateProxy::connections() const { return state_->sockets.clients(); }

}  // namespace qorvane::web
