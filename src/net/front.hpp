#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/fd.hpp"
#include "base/sole_fd.hpp"

/// A door of the program's own before a helper that listens on loopback (a browser's debugging port, a
/// screen server): it listens on a free loopback port, lets in only connections of the program's account or
/// root (`peer_trusted`), and relays each, byte for byte, to the helper's port, where only a server of the
/// program's own account is reached.
namespace qorvane::net {

/// A socket listening on a free port of 127.0.0.1, and that port. Ours alone, so that the port refuses once we
/// have gone. Throws OsError, naming `subject`.
std::pair<SoleFd, uint16_t> listen_on_loopback(int backlog, std::string_view subject);

/// Accepts connections on `listener` until it is shut down. Each one that `admit` takes in is served by `serve`
/// on a thread of its own; one for which no thread can be had goes to `turn_away`, and the program goes on.
void accept_each(int listener, const std::function<bool(int client)>& admit,
                 const std::function<void(Fd client)>& serve, const std::function<void(Fd client)>& turn_away);

/// Copies both ways between two connected sockets until both have ended, or one fails, or the first bytes that
/// `one` sends are not `opening`.
void relay(int one, int other, std::string_view opening = {});

/// The sockets that a relaying server uses, so that stopping it cuts every one of them.
class SocketSet {
 public:
  explicit SocketSet(size_t max_clients) : max_clients_(max_clients) {}
  /// Takes a client in; false once stopped or when as many are served as may be.
  bool admit(int client);
  /// Takes the socket that a client is relayed to; false once stopped.
  bool track(int upstream);
  /// Takes the socket out and closes it.
  void forget(Fd& fd, bool client);
  size_t clients() const;
  /// From now on takes nothing in, and shuts every socket down.
  void stop();

 private:
  const size_t max_clients_;
  mutable std::mutex mutex_;
  std::set<int> open_;  ///< closed only once taken out
  size_t clients_ = 0;
  bool stopped_ = false;
};

class Front {
 public:
  /// At most this many connections at once; one past it is closed unanswered.
  static constexpr size_t max_connections = 64;

  /// Starts listening. Throws OsError. With an `opening`, a client is cut off unless it begins with those bytes:
  /// a helper whose clients speak first in a protocol of its own (a screen server's "RFB ") is then out of
  /// every web page's reach, since all that a page can send begins with an HTTP request, which the helper
  /// might also take.
  explicit Front(uint16_t target_port, std::string opening = {});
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
