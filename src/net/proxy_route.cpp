/*
 * Picks the proxy for a request and makes a link through it that is ready for the target's own
 * protocol. `proxy_for` takes the request's own setting or the environment's, filtered by
 * `exempt_from_proxy`, and `parse_proxy` turns the text into a `Proxy`. `open_through` then
 * connects to the proxy and runs one handshake on the new link: `socks4`, `socks5` or `tunnel`.
 * Each handshake must leave the stream just before the target's first byte, since whatever speaks
 * next uses the same link. Refusals and malformed settings leave as exceptions, with the caller's
 * `Pace` passed to each read and write.
 */
#include "net/proxy_route.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <cstring>

#include "base/env.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"

namespace qorvane::net::detail {
namespace {

// Bounds what is kept of a proxy's answer to CONNECT, so that a head that never ends cannot grow
// without limit.
constexpr size_t max_tunnel_head = 64 * 1024;

// The lower-case spelling comes first: `https_proxy` is looked up before `HTTPS_PROXY`.
std::string proxy_variable(const std::string& name) { return env::get(name, env::get(to_upper(name))); }

// A colon can only mean an IPv6 address here; without brackets its own colons would run into the
// one before the port, as in [::1]:443.
std::string bracketed(const std::string& host) { return contains(host, ":") ? "[" + host + "]" : host; }

Proxy parse_proxy(const std::string& text) {
  // A bare "host:3128" has no scheme and is read as an http proxy.
  const auto url = Url::parse(contains(text, "://") ? text : "http://" + text);
  if (!url || url->host.empty()) throw ValueError("not a proxy the client knows");
  static const std::array<std::pair<std::string_view, Proxy::Kind>, 5> kinds{{{"http", Proxy::Kind::http},
                                                                              {"socks4", Proxy::Kind::socks4},
                                                                              {"socks4a", Proxy::Kind::socks4a},
                                                                              {"socks5", Proxy::Kind::socks5},
                                                                              {"socks5h", Proxy::Kind::socks5h}}};
  const auto kind = std::ranges::find(kinds, url->scheme, &std::pair<std::string_view, Proxy::Kind>::first);
  if (kind == kinds.end()) throw ValueError("not a proxy the client speaks: " + url->scheme);
  // When the parsed URL carries no port, 1080 stands in for each kind, http included.
  Proxy proxy{.kind = kind->second, .host = url->host, .port = url->port.value_or(1080), .text = text};
  if (url->has_credentials) {
    // The last '@' ends the credentials. Decoding comes after the split, so an escaped colon or
    // '@' stays inside its part: "user:p%40ss@host" gives the password "p@ss".
    const auto [user, password] = split_once(url->authority.substr(0, url->authority.rfind('@')), ":");
    proxy.user = percent_decode(user);
    proxy.password = percent_decode(password);
  }
  return proxy;
}

/// The bytes of an IPv4 or IPv6 address; empty for a name.
std::string address_bytes(const std::string& host, int family) {
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(family, host.c_str(), bytes.data()) != 1) return {};
  return {reinterpret_cast<const char*>(bytes.data()), family == AF_INET ? 4U : 16U};
}

bool in_range(const std::string& host, const std::string& range) {
  const auto [network, bits_text] = split_once(range, "/");
  const auto bits = parse_int(bits_text);
  for (const int family : {AF_INET, AF_INET6}) {
    const std::string ours = address_bytes(host, family), theirs = address_bytes(network, family);
    if (ours.empty() || theirs.empty() || !bits || *bits < 0 || *bits > static_cast<int64_t>(ours.size() * 8)) continue;
    const auto whole = static_cast<size_t>(*bits / 8);
    if (ours.compare(0, whole, theirs, 0, whole) != 0) return false;
    // A full-length prefix such as /32 must end here, as `whole` is then one past the last byte.
    if (*bits % 8 == 0) return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - *bits % 8));
    return (static_cast<unsigned char>(ours[whole]) & mask) == (static_cast<unsigned char>(theirs[whole]) & mask);
  }
  return false;
}

// High byte first, as SOCKS expects: 443 is 0x01BB and goes out as 01 BB.
std::string port_bytes(int port) { return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)}; }

// Plain socks4 can carry only an IPv4 address, so a name is resolved on this side first; socks4a
// sends the name after the user, each ended by a zero byte.
void socks4(const Proxy& proxy, const Url& target, int port, Link& link, Pace& pace) {
  std::string address = address_bytes(target.host, AF_INET);
  std::string name;
  if (address.empty() && proxy.kind == Proxy::Kind::socks4) {
    address = address_bytes(address_of(target.host, AF_INET, pace), AF_INET);
  } else if (address.empty()) {
    address = std::string("\0\0\0\1", 4);  // the proxy resolves the name that follows
    name = target.host + '\0';
  }
  link.write_all("\4\1" + port_bytes(port) + address + proxy.user + '\0' + name, pace);
  // The answer is eight bytes long, and all of them are taken although only the second is judged;
  // any left over would be read as the target's first data.
  const std::string answer = link.read_exactly(8, pace);
  if (answer[1] != 0x5a) throw ConnectionError(fmt::format("the SOCKS proxy refused {}", target.host));
}

void socks5(const Proxy& proxy, const Url& target, int port, Link& link, Pace& pace) {
  const bool login = !proxy.user.empty();
  // Offers no sign-in (0), and user with password (2) only when there is a user. The explicit
  // lengths keep the zero bytes, at which a plain literal would end.
  link.write_all(login ? std::string("\5\2\0\2", 4) : std::string("\5\1\0", 3), pace);
  const std::string method = link.read_exactly(2, pace);
  if (method[0] != 5 || (method[1] != 0 && !(login && method[1] == 2))) {
    throw ConnectionError("the SOCKS proxy accepts none of our ways to sign in");
  }
  if (method[1] == 2) {
    // Each length travels in a single byte, so a longer value could not be stated.
    if (proxy.user.size() > 255 || proxy.password.size() > 255) throw ValueError("SOCKS credentials are too long");
    link.write_all(std::string("\1") + static_cast<char>(proxy.user.size()) + proxy.user +
                       static_cast<char>(proxy.password.size()) + proxy.password,
                   pace);
    if (link.read_exactly(2, pace)[1] != 0) throw ConnectionError("the SOCKS proxy refused the credentials");
  }
  std::string host = target.host;
  if (proxy.kind == Proxy::Kind::socks5 && address_bytes(host, AF_INET).empty() &&
      address_bytes(host, AF_INET6).empty()) {
    host = address_of(host, AF_INET, pace);  // the proxy is given the address, as this kind asks
  }
  std::string address;
  // Addresses go in binary even for socks5h; only a name that is still unresolved is sent as text,
  // with its length in front.
  if (const std::string v4 = address_bytes(host, AF_INET); !v4.empty()) {
    address = "\1" + v4;
  } else if (const std::string v6 = address_bytes(host, AF_INET6); !v6.empty()) {
    address = "\4" + v6;
  } else {
    if (target.host.size() > 255) throw ValueError("the host name is too long for SOCKS");
    address = std::string("\3") + static_cast<char>(target.host.size()) + target.host;
  }
  link.write_all(std::string("\5\1\0", 3) + address + port_bytes(port), pace);
  const std::string answer = link.read_exactly(4, pace);
  if (answer[1] != 0) {
    throw ConnectionError(fmt::format("the SOCKS proxy could not reach {} (code {})", target.host, int(answer[1])));
  }
  // The answer ends with an address whose size depends on its type: 4 or 16 bytes, or a length
  // byte and that many. The cast keeps a length above 127 from turning negative. The address and
  // the two port bytes are read only to clear the stream.
  const size_t rest = answer[3] == 1   ? 4
                      : answer[3] == 4 ? 16
                                       : static_cast<unsigned char>(link.read_exactly(1, pace)[0]);
  link.read_exactly(rest + 2, pace);
}

void tunnel(const Proxy& proxy, const Url& target, int port, Link& link, Pace& pace) {
  const std::string where = fmt::format("{}:{}", bracketed(target.host), port);
  std::string ask = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", where);
  if (!proxy.user.empty()) ask += "Proxy-Authorization: " + basic_credentials(proxy) + "\r\n";
  link.write_all(ask + "\r\n", pace);
  std::string head;
  // Nothing of the tunnel's own comes before we speak in it, so reading past the head loses nothing.
  while (!contains(head, "\r\n\r\n")) {
    std::array<char, 4096> buffer{};
    const size_t got = link.read_some(buffer.data(), buffer.size(), pace);
    if (got == 0) throw ConnectionError("the proxy closed the connection");
    head.append(buffer.data(), got);
    if (head.size() > max_tunnel_head) throw ConnectionError("the proxy's answer is too long");
  }
  const std::string status_line = first_line(head);
  const Strings words = split(status_line, " ", 2);
  // In "HTTP/1.1 200 OK" the second word is the status; any from 200 to 299 opens the tunnel, and
  // a line without a number counts as a refusal.
  const auto status = words.size() > 1 ? parse_int(words[1]) : std::nullopt;
  if (!status || *status < 200 || *status > 299) {
    throw ConnectionError(fmt::format("the proxy refused to connect to {}: {}", where, trim(status_line)));
  }
}

}  // namespace

// Matching needs `host` in lower case already, since only the entries are lowered here.
bool exempt_from_proxy(const std::string& host, const std::string& no_proxy) {
  for (std::string entry : split(no_proxy, ",")) {
    entry = to_lower(trim(entry));
    if (entry == "*") return true;
    // "[::1]:8080" becomes "::1".
    if (entry.starts_with('[')) entry = trim(entry.substr(0, entry.find(']')), "[");
    if (contains(entry, "/")) {
      if (in_range(host, entry)) return true;
      continue;
    }
    // Exactly one colon means a name or IPv4 address with a port, as an IPv6 address has at least
    // two. The port is dropped, so the entry exempts the host on every port.
    if (std::ranges::count(entry, ':') == 1) entry = entry.substr(0, entry.find(':'));  // a port
    entry = trim_left(entry, ".");
    if (entry.empty()) continue;
    // A suffix counts only after a dot: "example.com" covers "api.example.com" but not
    // "badexample.com". Testing equality first keeps the index from falling below zero.
    if (host == entry || (host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.')) return true;
  }
  return false;
}

std::optional<Proxy> proxy_for(const Url& target, const HttpRequest& request) {
  if (request.proxy) {
    // An empty setting on the request forces a direct connection; any setting there bypasses the
    // environment, `no_proxy` included.
    if (request.proxy->empty()) return std::nullopt;
    return parse_proxy(*request.proxy);
  }
  const std::string chosen = or_default(proxy_variable(target.scheme + "_proxy"), proxy_variable("all_proxy"));
  if (chosen.empty() || exempt_from_proxy(target.host, proxy_variable("no_proxy"))) return std::nullopt;
  return parse_proxy(chosen);
}

// The link belongs to this function until it returns, so a handshake that throws also destroys it.
// TLS with an https target is not started here.
std::unique_ptr<Link> open_through(const Proxy& proxy, const Url& target, int port, Pace& pace) {
  std::unique_ptr<Link> link = Link::open(proxy.host, proxy.port, pace);
  switch (proxy.kind) {
    case Proxy::Kind::http:
      if (target.scheme == "https") tunnel(proxy, target, port, *link, pace);
      break;
    case Proxy::Kind::socks4:
    case Proxy::Kind::socks4a:
      socks4(proxy, target, port, *link, pace);
      break;
    case Proxy::Kind::socks5:
    case Proxy::Kind::socks5h:
      socks5(proxy, target, port, *link, pace);
      break;
  }
  return link;
}

std::string basic_credentials(const Proxy& proxy) {
  return "Basic " + base64_encode(proxy.user + ":" + proxy.password);
}

}  // namespace qorvane::net::detail
