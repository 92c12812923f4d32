#pragma once

#include <optional>
#include <string>

#include "net/http.hpp"
#include "net/link.hpp"
#include "net/url.hpp"

/// The proxy that a request of the lean HTTP client goes through. Private to the HTTP client.
namespace qorvane::net::detail {

struct Proxy {
  enum class Kind { http, socks4, socks4a, socks5, socks5h };
  Kind kind = Kind::http;
  std::string host;
  int port = 1080;
  std::string user;  ///< decoded; empty without credentials
  std::string password;
  std::string text;  ///< as given, to tell connections apart
};

/// What the request is to go through: no value for a direct connection. Throws ValueError for a proxy that the
/// lean client does not speak.
std::optional<Proxy> proxy_for(const Url& target, const HttpRequest& request);

/// Whether `no_proxy` (a list of names, domains, addresses and address ranges, or "*") exempts the host.
bool exempt_from_proxy(const std::string& host, const std::string& no_proxy);

/// Connects through the proxy to the target's host and port, ready for the target's own protocol: a SOCKS
/// connection, or an HTTP tunnel for https. A plain http target through an HTTP proxy needs nothing more.
std::unique_ptr<Link> open_through(const Proxy& proxy, const Url& target, int port, Pace& pace);

/// "Basic ...", the value that carries the proxy's credentials.
std::string basic_credentials(const Proxy& proxy);

}  // namespace qorvane::net::detail
