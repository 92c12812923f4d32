#include "bridge/tunnel.hpp"

#include <set>

#include "base/text.hpp"
#include "bridge/web_bridge.hpp"
#include "net/http_server.hpp"
#include "net/url.hpp"

namespace qorvane::bridge {

namespace {

bool is_hop_by_hop(std::string_view name) {
  static const std::set<std::string> names{
      "keep-alive", "content-length", "transfer-encoding", "proxy-authenticate", "proxy-authorization",
      "te",         "upgrade",        "trailers",          "connection"};
  return names.contains(to_lower(name));
}

}  // namespace

/// One request passed to a web server on a loopback port, without the bridge's own credentials.
void serve_tunnel(WebRequest& web, net::Exchange& exchange, const std::string& token, bool local_runtime) {
  const std::string& method = web.method();
  if (!web.authenticate(token)) {
    return web.reply(403, Json::object({{"error", "authentication required"}}));
  }
  if (method != "GET" && method != "HEAD" && !web.same_origin()) {
    return web.reply(403, Json::object({{"error", "cross-site request refused"}}));
  }
  if (!local_runtime) return web.reply(503, Json::object({{"error", "local runtime unavailable"}}));
  const std::string rest = web.path().substr(std::string_view("/api/local-proxy/").size());
  const size_t digits = std::min(rest.find('/'), rest.size());
  if (digits == 0 || digits > 5 || !std::ranges::all_of(rest.substr(0, digits), ::isdigit)) {
    return web.reply(400, Json::object({{"error", "expected /api/local-proxy/<port>/<path>"}}));
  }
  const int port = std::stoi(rest.substr(0, digits));
  if (port < 1 || port > 65535) return web.reply(502, Json::object({{"error", "bad port"}}));
  std::string target = or_default(rest.substr(digits), "/");
  // The query goes along, except a `token` that is the bridge's own.
  const std::string& full = exchange.request().target;
  if (const size_t mark = full.find('?'); mark != std::string::npos) {
    Strings kept;
    for (const std::string& pair : split(std::string_view(full).substr(mark + 1), "&")) {
      const size_t equals = pair.find('=');
      if (net::query_decode(pair.substr(0, equals)) == "token" && equals != std::string::npos &&
          token_matches(net::query_decode(pair.substr(equals + 1)), token)) {
        continue;
      }
      kept.push_back(pair);
    }
    if (!kept.empty()) target += "?" + join(kept, "&");
  }
  std::string body;
  if (const auto length = exchange.request().content_length; length && *length > 0) {
    if (*length > max_tunnel_body) return web.reply(413, Json::object({{"error", "request body too large"}}));
    const std::optional<std::string> read = exchange.read_body(*length);
    if (!read) return web.reply(400, Json::object({{"error", "request body incomplete"}}));
    body = *read;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : exchange.request().headers) {
    if (is_hop_by_hop(name) || name == "host") continue;
    if (name == "authorization" && value.starts_with("token ") && token_matches(trim(value.substr(6)), token)) continue;
    if (name == "cookie") {
      Strings pairs;
      for (const std::string& pair : split(value, ";")) {
        if (!trim(pair).starts_with(std::string(token_cookie) + "=")) pairs.push_back(trim(pair));
      }
      if (!pairs.empty()) headers.emplace_back(name, join(pairs, "; "));
      continue;
    }
    headers.emplace_back(name, value);
  }
  net::LoopbackReply reply;
  try {
    reply = net::loopback_request(static_cast<uint16_t>(port), method, target, headers, body, 30s, max_tunnel_body);
  } catch (const std::exception& error) {
    return web.reply(502, Json::object({{"error", or_default(error.what(), "tunnel failed")}}));
  }
  if (reply.truncated) return web.reply(502, Json::object({{"error", "response too large to tunnel"}}));
  net::ServerResponse answer{.status = reply.status, .content_type = ""};
  for (auto& [name, value] : reply.headers) {
    if (is_hop_by_hop(name)) continue;
    if (to_lower(name) == "content-type") {
      answer.content_type = value;
      continue;
    }
    answer.headers.emplace_back(std::move(name), std::move(value));
  }
  if (method != "HEAD") answer.body = std::move(reply.body);
  exchange.respond(answer);
}

}  // namespace qorvane::bridge
