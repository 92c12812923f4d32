#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "net/http_server.hpp"

namespace qorvane::bridge {

/// "localhost", "127.0.0.1", "::1", "[::1]" and the entries of `QORVANE_OMBREL_HOSTS`.
std::set<std::string> allowed_hosts();
/// The bridge's second cookie, named after its port.
std::string port_cookie(uint16_t port);
/// Takes as long for every `presented` of a length, and never matches text outside ASCII.
bool token_matches(std::string_view presented, std::string_view token);

/// One request to the bridge, and the checks that it passes.
class WebRequest {
 public:
  WebRequest(net::Exchange& exchange, uint16_t port);

  const std::string& method() const { return exchange_.request().method; }
  const std::string& path() const { return exchange_.request().path; }
  std::string header(std::string_view name) const { return exchange_.request().header(name); }
  /// The first value of a query key, decoded; empty when absent.
  std::string query(const std::string& key) const;

  bool trusted_host() const;
  /// By either cookie (the shared name or the port's) holding `cookie_secret`, the `token` query value (which
  /// queues both cookies for the answer) or the header. A browser sends the bridge's cookies to every port of its
  /// host, whoever serves there, so they carry the run's own secret and never the token: what another server
  /// learns of them admits nothing once the run has ended, and a page of another server that the port had while
  /// the bridge was down holds nothing the next run takes.
  bool authenticate(const std::string& token, const std::string& cookie_secret);
  /// Whether a browser says that the request comes from the bridge's own origin: by `Sec-Fetch-Site`, else by
  /// `Origin`, which on loopback must name the bridge's own scheme and port (other ports of this host share the
  /// bridge's cookie). A request with neither, as an API client sends it, passes.
  bool same_origin() const;
  /// The same-origin rule for a WebSocket handshake, which no CORS rule guards: a given `Origin` must name the
  /// bridge's own scheme and port, whatever its host.
  bool same_origin_handshake() const;
  /// A request without `Content-Type` passes.
  bool json_content_type() const;
  /// The body as an object; an empty one for anything else.
  Json json_body();

  void reply(int status, const Json& body);
  /// A JSON answer {"error": message}.
  void error(int status, std::string_view message);
  void preflight();
  void redirect(const std::string& location);
  /// Hands the connection to `serve`, which upgrades it.
  void serve_websocket(const std::function<void(net::Exchange&)>& serve) { serve(exchange_); }
  std::unique_ptr<net::ResponseStream> stream(int status, const std::string& content_type) {
    return exchange_.stream(status, content_type);
  }
  std::string origin() const;

 private:
  bool from_own_origin(bool port_of_every_host) const;

  net::Exchange& exchange_;
  const uint16_t port_;
  std::multimap<std::string, std::string> query_;
  std::vector<std::string> cookies_;  ///< queued for the next JSON answer
};

}  // namespace qorvane::bridge
