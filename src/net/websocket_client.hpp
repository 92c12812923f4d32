#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "net/http.hpp"

/// A WebSocket client, meant for servers on this machine such as a browser's
/// debugging port. It uses no proxy. One thread of its own reads and writes; `send` may be called
/// from any thread.
namespace qorvane::net {

class WebSocketClient {
 public:
  using OnMessage = std::function<void(std::string message)>;
  /// Called once, on the client's thread, when the connection ends for any reason but `close`.
  using OnClosed = std::function<void(const std::string& reason)>;

  /// Connects to a `ws://host:port/path` address and completes the handshake. The handlers run on the
  /// client's thread and must not block. Throws ConnectionError, TimeoutError or ValueError.
  static std::unique_ptr<WebSocketClient> connect(const std::string& url, Seconds timeout, OnMessage on_message,
                                                  OnClosed on_closed = {});

  virtual ~WebSocketClient() = default;
  /// Queues a text message. Does nothing once the connection is closed.
  virtual void send(std::string message) = 0;
  /// Queues a binary message, as `send` does.
  virtual void send_binary(std::string bytes) = 0;
  virtual bool is_open() const = 0;
  /// Closes the connection and waits for the client's thread; no handler runs after it returns.
  /// Never called from a handler.
  virtual void close() = 0;
};

}  // namespace qorvane::net
