#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "bridge/event_buffer.hpp"
#include "bridge/registry.hpp"

namespace qorvane::net {
class HttpServer;
class Exchange;
}  // namespace qorvane::net

/// The web bridge: a small HTTP server on 127.0.0.1 through which a hosted application, or the page
/// it serves, drives this instance. Every request passes the Host allow-list and the access token;
/// state changes pass a same-origin and content-type guard as well.
namespace qorvane::bridge {

inline constexpr size_t max_local_file_bytes = 10 << 20;
inline constexpr size_t max_body_bytes = 2 * max_local_file_bytes;
inline constexpr size_t max_tunnel_body = 8 << 20;
inline constexpr std::string_view token_cookie = "qorvane_ombrel_token";

struct AppProfile {
  std::string name;
  std::set<std::string> allowed_kinds;
};

struct BridgeStart {
  std::shared_ptr<AgentRegistry> registry;
  uint16_t port = 0;
  std::optional<Json> session;  ///< none keeps the record of an earlier start
  std::string token;            ///< empty: a fresh one
  std::string agent_id;         ///< empty: "local-" and the process id in hex
  AppProfile profile;
};

class WebBridge {
 public:
  WebBridge();
  ~WebBridge();
  WebBridge(const WebBridge&) = delete;
  WebBridge& operator=(const WebBridge&) = delete;

  /// The message says where it runs, or why it could not bind.
  Outcome start(BridgeStart start);
  void stop();
  bool is_running() const;
  /// "http://127.0.0.1:<port>" and the path; with the token, "?token=" and it. Empty while stopped.
  std::string url(bool with_token = false, std::string_view path = {}) const;
  std::string token() const;
  uint16_t port() const;
  double idle_seconds() const;
  std::shared_ptr<AgentRegistry> registry() const;
  /// Puts events that answer no request into the buffer; false while stopped or for none.
  bool push_unsolicited(const Json::Array& events);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// The process's one bridge.
WebBridge& web_bridge();

/// A `return_to` that stays on this bridge, without the blanks around it: a relative reference without a
/// host, or an http(s) URL of 127.0.0.1 or localhost with `port`; "/" for anything else, and for a control
/// character or a backslash.
std::string local_return_target(std::string_view return_to, uint16_t port);

}  // namespace qorvane::bridge
