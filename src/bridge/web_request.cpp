/*
 * Wraps one HTTP exchange: the constructor decodes the query string, separate checks judge host,
 * credentials, origin and content type, and the reply methods write the answer. Each check only
 * returns a bool, so the caller decides their order and answers a refusal itself. The one state
 * they share is the cookie queue: authenticate fills it after a login by query token, and the next
 * reply or error sends and empties it. A preflight or redirect leaves the queue untouched.
 */
#include "bridge/web_request.hpp"

#include <cstdlib>

#include "base/text.hpp"
#include "bridge/web_bridge.hpp"
#include "net/url.hpp"

namespace qorvane::bridge {

namespace {

/// The host part of a `Host` value: without the port; a bracketed literal keeps its brackets.
std::string host_part(std::string_view value) {
  // "LocalHost:8123" becomes "localhost" and "[::1]:8123" becomes "[::1]". The bracket case must
  // come first, since cutting at the first colon would break an IPv6 literal.
  std::string host = to_lower(trim(value));
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    return close == std::string::npos ? host : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
}

}  // namespace

// Read from the environment again on each call. Entries need to be bare names, because host_part
// has already removed the port from what is compared with them.
std::set<std::string> allowed_hosts() {
  std::set<std::string> hosts{"localhost", "127.0.0.1", "::1", "[::1]"};
  if (const char* extra = std::getenv("QORVANE_OMBREL_HOSTS")) {
    std::string entry;
    for (const char c : std::string_view(extra)) {
      if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
        // Commas and blanks both end an entry, so "a, b" meets an empty one between them, which is
        // skipped. The exchange also resets entry for the next name.
        if (!entry.empty()) hosts.insert(to_lower(std::exchange(entry, {})));
      } else {
        entry += c;
      }
    }
    // The last name has no separator after it and is still pending here.
    if (!entry.empty()) hosts.insert(to_lower(entry));
  }
  return hosts;
}

// Port 8123 gives "qorvane_ombrel_token_8123".
std::string port_cookie(uint16_t port) { return fmt::format("{}_{}", token_cookie, port); }

bool token_matches(std::string_view presented, std::string_view token) {
  // Differences are collected instead of returned early, so the position of the first wrong byte
  // does not show in the running time. Unequal lengths count from the start: "abc" against "abcd"
  // agrees on each compared byte and still fails.
  unsigned difference = presented.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < presented.size(); ++i) {
    const auto c = static_cast<unsigned char>(presented[i]);
    difference |= c & 0x80U;
    difference |= c ^ static_cast<unsigned char>(i < token.size() ? token[i] : 0);
  }
  // Without the second condition an empty presented text would match an empty token.
  return difference == 0 && !token.empty();
}

WebRequest::WebRequest(net::Exchange& exchange, uint16_t port) : exchange_(exchange), port_(port) {
  const std::string& target = exchange.request().target;
  const size_t mark = target.find('?');
  if (mark == std::string::npos) return;
  // Pairs are split before decoding, so an encoded "%26" or "%3D" stays part of its key or value.
  // "a=1&&b" gives a with "1" and b with an empty value.
  for (const std::string& pair : split(std::string_view(target).substr(mark + 1), "&")) {
    if (pair.empty()) continue;
    const size_t equals = pair.find('=');
    query_.emplace(net::query_decode(std::string_view(pair).substr(0, equals)),
                   equals == std::string::npos ? "" : net::query_decode(std::string_view(pair).substr(equals + 1)));
  }
}

std::string WebRequest::query(const std::string& key) const {
  const auto found = query_.find(key);
  return found == query_.end() ? std::string() : found->second;
}

std::string WebRequest::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

// An empty Host value fails, as the list holds no empty name.
bool WebRequest::trusted_host() const { return allowed_hosts().contains(host_part(header("host"))); }

bool WebRequest::authenticate(const std::string& token, const std::string& cookie_secret) {
  // The shared name, then the one of this port, which a second application's login on another port leaves alone.
  const std::string own_cookie = port_cookie(port_);
  for (const std::string_view name : {token_cookie, std::string_view(own_cookie)}) {
    for (const std::string& pair : split(header("cookie"), ";")) {
      const std::string trimmed = trim(pair);
      const size_t equals = trimmed.find('=');
      if (equals == std::string::npos || trimmed.substr(0, equals) != name) continue;
      if (token_matches(trimmed.substr(equals + 1), cookie_secret)) return true;
      // Only the first cookie of a name is compared; after a mismatch the search goes on with the
      // other name.
      break;
    }
  }
  // A wrong query token is no refusal yet: the Authorization header below is still tried.
  if (const std::string given = query("token"); !given.empty() && token_matches(given, token)) {
    for (const std::string_view name : {token_cookie, std::string_view(own_cookie)}) {
      // Max-Age is 365 days in seconds. The value is cookie_secret, which the cookie loop above
      // compares, not the token from the query.
      cookies_.push_back(
          fmt::format("{}={}; Path=/; SameSite=Strict; HttpOnly; Max-Age=31536000", name, cookie_secret));
    }
    return true;
  }
  const std::string authorization = header("authorization");
  // The scheme is matched in lower case with its blank, six characters, which substr then drops.
  return authorization.starts_with("token ") && token_matches(trim(authorization.substr(6)), token);
}

bool WebRequest::same_origin() const { return from_own_origin(false); }

bool WebRequest::same_origin_handshake() const { return from_own_origin(true); }

bool WebRequest::from_own_origin(bool port_of_every_host) const {
  const std::string site = to_lower(trim(header("sec-fetch-site")));
  // "same-site" is refused too, because a site ignores the port: a page on another port of this
  // host is same-site without being the bridge's own.
  if (site == "cross-site" || site == "same-site") return false;
  const std::string origin = trim(header("origin"));
  if (origin.empty()) return true;
  // A handshake does not stop at the browser's word; its Origin still goes through the host and
  // port comparison below.
  if ((site == "same-origin" || site == "none") && !port_of_every_host) return true;
  const std::optional<net::Url> url = net::Url::parse(origin);
  if (!url || url->host.empty()) return false;
  const std::set<std::string> hosts = allowed_hosts();
  // Tried with brackets as well, so an IPv6 host matches a list entry in either spelling.
  if (!hosts.contains(url->host) && !hosts.contains("[" + url->host + "]")) return false;
  // Every port of this host shares the bridge's cookie, which a browser sends with a page of another port too:
  // an origin on loopback is the bridge's own only with its scheme and its port. A name of the user's list may
  // be served by a proxy of theirs on a port of its own.
  static const std::set<std::string> loopback{"localhost", "127.0.0.1", "::1", "[::1]"};
  if (!port_of_every_host && !loopback.contains(url->host) && !loopback.contains("[" + url->host + "]")) return true;
  return url->scheme == "http" && url->port.value_or(80) == port_;
}

bool WebRequest::json_content_type() const {
  const auto& headers = exchange_.request().headers;
  const auto found = headers.find("content-type");
  if (found == headers.end()) return true;
  // Parameters are cut off first: "Application/JSON; charset=utf-8" compares as
  // "application/json".
  return to_lower(trim(std::string_view(found->second).substr(0, found->second.find(';')))) == "application/json";
}

Json WebRequest::json_body() {
  const auto length = exchange_.request().content_length;
  // Without a declared length the body is not read at all. Callers get the same empty object for a
  // missing, unreadable or malformed body, so they have to check for the keys they need.
  if (!length || *length == 0) return Json::object();
  const std::optional<std::string> body = exchange_.read_body(max_body_bytes);
  if (!body) return Json::object();
  std::optional<Json> parsed = Json::try_parse(*body);
  return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

void WebRequest::reply(int status, const Json& body) {
  net::ServerResponse response{.status = status, .content_type = "application/json; charset=utf-8"};
  // A page of another port may not frame the bridge: it shares the bridge's cookies, being of the same site.
  response.headers = {{"Access-Control-Allow-Origin", origin()},
                      {"Access-Control-Allow-Credentials", "true"},
                      {"Content-Security-Policy", "frame-ancestors 'self'"}};
  // Taking the queue out leaves it empty, so a second answer would not set the cookies again.
  for (std::string& cookie : std::exchange(cookies_, {}))
    response.headers.emplace_back("Set-Cookie", std::move(cookie));
  // HEAD gets the status and headers of the answer without its body.
  if (method() != "HEAD") response.body = body.compact();
  exchange_.respond(response);
}

void WebRequest::error(int status, std::string_view message) {
  reply(status, Json::object({{"error", std::string(message)}}));
}

void WebRequest::preflight() {
  exchange_.respond({.status = 204,
                     .content_type = "text/plain",
                     .headers = {{"Access-Control-Allow-Origin", origin()},
                                 {"Access-Control-Allow-Credentials", "true"},
                                 {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                                 {"Access-Control-Allow-Headers", "Content-Type"}}});
}

// The location is sent unchanged; keeping it on this bridge is up to the caller.
void WebRequest::redirect(const std::string& location) {
  exchange_.respond({.status = 302, .content_type = "text/plain", .headers = {{"Location", location}}});
}

}  // namespace qorvane::bridge
