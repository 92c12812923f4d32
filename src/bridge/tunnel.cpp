#include "bridge/tunnel.hpp"

#include <set>

#include "base/text.hpp"
#include "bridge/web_bridge.hpp"
#include "net/doors.hpp"
#include "net/http_server.hpp"
#include "net/peer_owner.hpp"
#include "net/url.hpp"

namespace qorvane::bridge {

namespace {

bool is_hop_by_hop(std::string_view name) {
  static const std::set<std::string> names{
      "keep-alive", "content-length", "transfer-encoding", "proxy-authenticate", "proxy-authorization",
      "te",         "upgrade",        "trailers",          "connection"};
  return names.contains(to_lower(name));
}

/// The request headers that a tunnelled server never sees: a cached answer would come back without its body
/// to a page whose cache holds the bridge's origin, not the server's.
bool dropped_request_header(std::string_view name) {
  return is_hop_by_hop(name) || name == "host" || name == "if-none-match" || name == "if-modified-since";
}

/// Whether a cookie name is one of the bridge's: its own, or the one named after a port.
bool bridge_cookie(std::string_view name) {
  return name == token_cookie || (name.starts_with(std::string(token_cookie) + "_") &&
                                  std::ranges::all_of(name.substr(token_cookie.size() + 1), ::isdigit));
}

/// `Set-Cookie` of one of the bridge's names, and CORS headers: a tunnelled server speaks on the bridge's
/// origin, and must not change its cookies or open it to other sites.
bool dropped_answer_header(std::string_view name, std::string_view value) {
  const std::string lower = to_lower(name);
  if (is_hop_by_hop(lower) || lower.starts_with("access-control-")) return true;
  return lower == "set-cookie" && bridge_cookie(trim(value.substr(0, value.find('='))));
}

/// The tunnel reaches only the user's own servers: whoever holds the socket that answered must be this
/// account, not root (a proxy of root's serves every account's files), and it must not be one of this
/// program's own doors, which the tunnel would open to the page with the bridge's rights.
Outcome check_server(int socket, uint16_t port) {
  if (!net::served_by_own_account(socket)) {
    return Outcome::failure(
        fmt::format("127.0.0.1:{} is not a server of this account; the tunnel reaches only your own", port));
  }
  if (net::program_door(port))
    return Outcome::failure(fmt::format("127.0.0.1:{} is one of this program's own ports", port));
  return Outcome::success();
}

/// A value with every `token` pair that carries the access token taken out of its query.
std::string without_token(std::string_view value, const std::string& token) {
  const size_t mark = value.find('?');
  if (mark == std::string_view::npos) return std::string(value);
  const size_t end = std::min(value.find('#', mark), value.size());
  Strings kept;
  for (const std::string& pair : split(value.substr(mark + 1, end - mark - 1), "&")) {
    const size_t equals = pair.find('=');
    if (net::query_decode(pair.substr(0, equals)) == "token" && equals != std::string::npos &&
        token_matches(net::query_decode(pair.substr(equals + 1)), token)) {
      continue;
    }
    kept.push_back(pair);
  }
  std::string result(value.substr(0, mark));
  if (!kept.empty()) result += "?" + join(kept, "&");
  return result + std::string(value.substr(end));
}

}  // namespace

/// One request passed to a web server on a loopback port, without the bridge's own credentials.
void serve_tunnel(WebRequest& web, net::Exchange& exchange, const std::string& token, const std::string& cookie_secret,
                  bool local_runtime) {
  const std::string& method = web.method();
  if (!web.authenticate(token, cookie_secret)) {
    return web.error(403, "authentication required");
  }
  if (method != "GET" && method != "HEAD" && !web.same_origin()) {
    return web.error(403, "cross-site request refused");
  }
  if (!local_runtime) return web.error(503, "local runtime unavailable");
  const std::string rest = web.path().substr(std::string_view("/api/local-proxy/").size());
  const size_t digits = std::min(rest.find('/'), rest.size());
  if (digits == 0 || digits > 5 || !std::ranges::all_of(rest.substr(0, digits), ::isdigit)) {
    return web.error(400, "expected /api/local-proxy/<port>/<path>");
  }
  const int port = std::stoi(rest.substr(0, digits));
  if (port < 1 || port > 65535) return web.error(502, "bad port");
  std::string target = or_default(rest.substr(digits), "/");
  // The query goes along, except a `token` that is the bridge's own.
  const std::string& full = exchange.request().target;
  if (const size_t mark = full.find('?'); mark != std::string::npos) {
    target += without_token(std::string_view(full).substr(mark), token);
  }
  std::string body;
  if (const auto length = exchange.request().content_length; length && *length > 0) {
    if (*length > max_tunnel_body) return web.error(413, "request body too large");
    const std::optional<std::string> read = exchange.read_body(*length);
    if (!read) return web.error(400, "request body incomplete");
    body = *read;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : exchange.request().headers) {
    if (dropped_request_header(name)) continue;
    if (name == "authorization" && value.starts_with("token ") && token_matches(trim(value.substr(6)), token)) continue;
    if (name == "referer") {
      headers.emplace_back(name, without_token(value, token));
      continue;
    }
    if (name == "cookie") {
      Strings pairs;
      for (const std::string& pair : split(value, ";")) {
        if (!bridge_cookie(trim(trim(pair).substr(0, trim(pair).find('='))))) pairs.push_back(trim(pair));
      }
      if (!pairs.empty()) headers.emplace_back(name, join(pairs, "; "));
      continue;
    }
    headers.emplace_back(name, value);
  }
  net::LoopbackReply reply;
  try {
    reply = net::loopback_request(static_cast<uint16_t>(port), method, target, headers, body, 30s, max_tunnel_body,
                                  [port](int socket) { return check_server(socket, static_cast<uint16_t>(port)); });
  } catch (const net::PeerRefused& refusal) {
    return web.error(403, refusal.what());
  } catch (const std::exception& error) {
    return web.error(502, or_default(error.what(), "tunnel failed"));
  }
  if (reply.truncated) return web.error(502, "response too large to tunnel");
  net::ServerResponse answer{.status = reply.status, .content_type = ""};
  // Only the bridge's own pages may frame a tunnelled one; a page of another port framing it gets nothing.
  answer.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'self'");
  for (auto& [name, value] : reply.headers) {
    if (dropped_answer_header(name, value)) continue;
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
