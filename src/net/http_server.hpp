#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "net/request_head.hpp"

/// A small HTTP/1.1 and WebSocket server on loopback, and a client for loopback peers. Heads are read
/// together on the server's own thread, so a peer that never finishes one holds no thread and no slot;
/// each request whose head has arrived is served on a thread of its own. A handler sees the head first
/// and reads the body only if it wants it, so that it can refuse a request before its body has crossed
/// the socket.
namespace qorvane::net {

/// A loopback peer that the caller's check refused.
QORVANE_ERROR(PeerRefused, Error);

struct ServerResponse {
  int status = 200;
  std::string content_type = "application/json";             ///< empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers;  ///< repeats are sent as they are
  std::string body;
};

/// A response whose body is written piece by piece (chunked), for event streams.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  /// False once the peer has gone; then every later write is false too.
  virtual bool write(std::string_view chunk) = 0;
};

/// An open WebSocket. `send` and `close` may be called from any thread.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  /// False, and nothing is queued, once the socket has ended, or when the message would take the
  /// bytes waiting for the peer past `WebSocketHandlers::max_queued`: a peer that falls that far behind
  /// is cut off at once.
  virtual bool send(std::string text) = 0;
  virtual bool send_binary(std::string bytes) = 0;
  virtual void close() = 0;
};

struct WebSocketHandlers {
  std::function<void(const std::shared_ptr<WebSocket>& socket)> on_open;
  std::function<void(std::string_view message)> on_message;
  /// Binary messages; without it they go to `on_message` too.
  std::function<void(std::string_view bytes)> on_binary;
  /// An empty ping goes out when the peer has sent nothing for this long, and a peer that then stays
  /// silent as long again is closed.
  Seconds ping_after = 150s;
  /// A larger message from the peer ends the socket once its frame header announces it, before its payload.
  size_t max_message = 8 << 20;
  /// Bytes that may wait to be written to a slow peer.
  size_t max_queued = 4 << 20;
};

/// One request on its connection's thread. A handler answers once: `respond`, `stream` or `accept_websocket`.
/// One that does none of them closes the connection without an answer.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const ServerRequest& request() const = 0;
  /// Reads exactly the declared length, which must lie in 1..`limit`; no value when it does not, the peer
  /// is too slow (the read time-out) or the connection fails.
  virtual std::optional<std::string> read_body(size_t limit) = 0;
  /// False when it could not be written.
  virtual bool respond(const ServerResponse& response) = 0;
  virtual std::unique_ptr<ResponseStream> stream(int status, const std::string& content_type) = 0;
  /// Upgrades the connection and serves the socket until it closes; returns then.
  virtual void accept_websocket(const WebSocketHandlers& handlers) = 0;
};

using HttpHandler = std::function<void(Exchange& exchange)>;

struct HttpServerOptions {
  /// Requests served at once; one whose head arrives beyond them is closed. A place is free again before its
  /// connection closes, so a peer that has seen its connection close finds it free.
  size_t max_connections = 16;
  /// Connections still sending their head; beyond them the one that has waited longest is closed.
  size_t max_pending_heads = 1024;
  int backlog = 128;
  Seconds read_timeout = 8s;  ///< for the whole head, for the body and for each write
  size_t max_head = 16'384;
  std::string thread_name = "http-server";
  /// Judges the peer of each request whose head has arrived, on the request's own thread, before any handler
  /// sees it: an answer refuses it. For a rule that costs more than the accepting thread may spend.
  std::function<std::optional<ServerResponse>(int socket)> refuse;
};

/// Binds only 127.0.0.1, and serves only connections of the program's own account or root (`peer_trusted`);
/// any other is closed unread. Routes match the exact path; "/x/*" matches every path under "/x/".
class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Before `start`. A request that no route takes is answered 404; `fallback` takes those instead.
  void route(std::string method, std::string path, HttpHandler handler);
  void fallback(HttpHandler handler);
  /// Binds a port that the system chooses (or `port`) and starts serving. Returns the port. Throws OsError.
  uint16_t start(uint16_t port = 0);
  /// Stops accepting and asks open connections to end; waits at most `wait` for the accepting thread.
  void stop(Seconds wait = 3s);
  uint16_t port() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct LoopbackReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  ///< as sent, repeats kept
  std::string body;
  bool truncated = false;  ///< the body was longer than the limit, and was cut there
};

/// Judges the connected socket before a byte is sent on it: fails with why it may not be used.
using PeerCheck = std::function<Outcome(int socket)>;

/// Sends one request to 127.0.0.1 on `port`, never through a proxy. `timeout` bounds the connect and each
/// read and write. Throws ConnectionError or TimeoutError; PeerRefused when `check` refuses the peer.
LoopbackReply loopback_request(uint16_t port, std::string_view method, std::string_view target,
                               const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                               Seconds timeout, size_t max_body, const PeerCheck& check = {});

}  // namespace qorvane::net
