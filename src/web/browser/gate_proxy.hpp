#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/// The one road out of a browser: a SOCKS5 proxy on loopback that the browser must send every
/// connection through (documents, scripts, WebSockets, workers, beacons). It resolves each name
/// itself and judges the very address it is about to connect to, so no cached answer and no
/// spelling of an address gets past the rule.
namespace qorvane::web {

/// One address that a name stands for.
struct GateAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

struct GateRules {
  /// Whether a connection may go to that address.
  std::function<bool(const sockaddr&)> allowed;
  /// Told of each refused connection: the host and port as the browser named them.
  std::function<void(const std::string& target)> refused;
  /// The addresses that a host (a name, or an address written out) and port stand for, in the order to try;
  /// the system's resolver when empty.
  std::function<std::vector<GateAddress>(const std::string& host, uint16_t port)> resolve;
  /// The account whose programs may use the proxy. The browser runs as ours; a process of another account
  /// is cut off unanswered.
  uid_t owner = ::getuid();
  /// The longest that a client may take over its greeting and request, all told.
  std::chrono::milliseconds handshake_time{10'000};
};

class GateProxy {
 public:
  /// At most this many connections wait for their request; a new one past it cuts the one that has waited longest.
  static constexpr size_t max_waiting = 32;
  /// At most this many connections at once; one past it is closed unanswered.
  static constexpr size_t max_connections = 256;

  /// Starts listening on a free loopback port. Throws OsError.
  explicit GateProxy(GateRules rules);
  GateProxy(const GateProxy&) = delete;
  GateProxy& operator=(const GateProxy&) = delete;
  /// Stops listening and cuts every relayed connection.
  ~GateProxy();

  int port() const { return port_; }
  /// The connections being served now.
  size_t connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  int port_ = 0;
};

}  // namespace qorvane::web
