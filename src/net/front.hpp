#pragma once

#include <cstdint>
#include <memory>

/// A door of the program's own before a helper that listens on loopback (a browser's debugging port, a
/// screen server): it listens on a free loopback port, lets in only connections of the program's account or
/// root (`peer_trusted`), and relays each, byte for byte, to the helper's port.
namespace qorvane::net {

/// Copies both ways between two connected sockets until both have ended, or one fails.
void relay(int one, int other);

class Front {
 public:
  /// At most this many connections at once; one past it is closed unanswered.
  static constexpr size_t max_connections = 64;

  /// Starts listening. Throws OsError.
  explicit Front(uint16_t target_port);
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;
  /// Stops listening and cuts every relayed connection.
  ~Front();

  uint16_t port() const { return port_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
};

}  // namespace qorvane::net
