#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/event.hpp"

/// The HTTP client. It honours the proxy and certificate variables of the environment, reuses
/// connections and never follows a redirect. Every wait throws Interrupted once `cancel` is set.
namespace qorvane::net {

/// The server could not be reached, or the connection broke. A silent one is a TimeoutError instead.
QORVANE_ERROR(ConnectionError, Error);

namespace detail {
class Transfer;
}  // namespace detail

/// Names with values, in order: headers, cookies, query parameters.
using Fields = std::vector<std::pair<std::string, std::string>>;

/// Which client carries a request. The lean one speaks HTTP/1.1 itself and loads nothing but TLS, for https;
/// the broad one is libcurl, loaded at its first use. A request that the lean one cannot carry (an upload from a
/// file, addresses to check, a proxy that it does not speak) goes to the broad one.
enum class HttpClient { lean, broad };

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Fields headers;
  Fields cookies;
  std::string body;
  /// When not empty, the body is this file's bytes instead, read as they are sent, so that a large upload is never
  /// held in memory. A file that cannot be opened is an OsError.
  std::string body_file;
  /// Empty: the request names no client, as a third party is told nothing about the product.
  std::string user_agent = "qorvane-cli";
  /// The longest silence, before the answer and within it. There is no limit on the whole.
  Seconds timeout = 30s;
  std::optional<Seconds> connect_timeout;  ///< none: as `timeout`
  std::optional<Event> cancel;
  /// Instead of the environment's proxy; empty for a direct connection.
  std::optional<std::string> proxy;
  /// Asked for every address that the request connects to, after the name was resolved; a false
  /// answer refuses the connection. Not asked when a proxy is in use, since the proxy resolves.
  std::function<bool(const sockaddr&)> address_allowed;
  HttpClient client = HttpClient::broad;
};

struct HttpHead {
  int status = 0;
  Fields headers;  ///< names in lower case

  /// The header's value, or "". `name` is in lower case.
  std::string header(std::string_view name) const;
};

struct HttpResponse : HttpHead {
  std::string body;  ///< raw bytes
};

/// A response that is read as it arrives. Destroying it early drops the connection.
class HttpStream {
 public:
  /// Sends the request, which must outlive the stream, and waits for the headers.
  /// Throws ConnectionError, TimeoutError, or ValueError for a request that cannot be sent.
  explicit HttpStream(const HttpRequest& request);
  HttpStream(HttpStream&&) noexcept;
  ~HttpStream();

  const HttpHead& head() const;
  /// The next bytes of the body; no value at its end. All that arrived is given out before
  /// ConnectionError or TimeoutError is thrown.
  std::optional<std::string> read();
  /// The rest of the body, up to `limit` bytes.
  std::string read_all(size_t limit = SIZE_MAX);

 private:
  std::unique_ptr<detail::Transfer> transfer_;
};

/// Loads TLS for the lean client in the background, for a run that is sure to make an https request soon.
void warm_up_tls();

/// The whole response, whatever its status. Throws as HttpStream does.
HttpResponse fetch(const HttpRequest& request);

}  // namespace qorvane::net
