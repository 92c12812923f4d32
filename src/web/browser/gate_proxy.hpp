#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>

/// The one road out of a browser: a SOCKS5 proxy on loopback that the browser must send every
/// connection through (documents, scripts, WebSockets, workers, beacons). It resolves each name
/// itself and judges the very address it is about to connect to, so no cached answer and no
/// spelling of an address gets past the rule.
namespace qorvane::web {

struct GateRules {
  /// Whether a connection may go to that address.
  std::function<bool(const sockaddr&)> allowed;
  /// Told of each refused connection: the host and port as the browser named them.
  std::function<void(const std::string& target)> refused;
};

class GateProxy {
 public:
  /// Starts listening on a free loopback port. Throws OsError.
  explicit GateProxy(GateRules rules);
  GateProxy(const GateProxy&) = delete;
  GateProxy& operator=(const GateProxy&) = delete;
  /// Stops listening and cuts every relayed connection.
  ~GateProxy();

  int port() const { return port_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
  int port_ = 0;
};

}  // namespace qorvane::web
