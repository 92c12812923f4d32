#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/event.hpp"
#include "base/json.hpp"
#include "net/websocket_client.hpp"

/// The browser's debugging protocol: commands with answers, and events, over one WebSocket.
namespace qorvane::web {

QORVANE_ERROR(BrowserError, Error);

class CdpConnection {
 public:
  /// Called on the connection's thread for every event: method, parameters, target session.
  using EventHandler = std::function<void(const std::string& method, const Json& params, const std::string& session)>;

  /// Throws ConnectionError or TimeoutError.
  CdpConnection(const std::string& websocket_url, EventHandler on_event);
  ~CdpConnection();

  /// Sends a command and waits for its answer. Throws BrowserError for an error answer, a lost connection or a
  /// target session that detaches first (a page that closes itself never answers what closed it), TimeoutError,
  /// and Interrupted once `cancel` is set.
  Json call(const std::string& method, const Json& params = Json::object(), const std::string& session = {},
            Seconds timeout = 30s, const std::optional<Event>& cancel = {});
  /// Sends a command without waiting.
  void send(const std::string& method, const Json& params, const std::string& session = {});
  bool is_open() const;
  /// Closes the connection; every waiting call fails at once.
  void shutdown();
  /// Set when the connection ends.
  Event closed() const { return closed_; }

 private:
  struct Pending {
    std::string session;
    Event done;
    Json answer;
    bool detached = false;  ///< its session ended before it was answered
  };

  void take(std::string message);
  void fail_pending(const std::string& reason);
  void fail_detached(const std::string& session);

  EventHandler on_event_;
  std::mutex mutex_;
  int64_t next_id_ = 1;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  Event closed_;
  std::string close_reason_;
  std::unique_ptr<net::WebSocketClient> socket_;
};

}  // namespace qorvane::web
