#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/http.hpp"

/// What carries a request for HttpStream. Private to the HTTP client.
namespace qorvane::net::detail {

/// One request on its way: the head of its response, then the body as it arrives.
class Transfer {
 public:
  virtual ~Transfer() = default;
  virtual const HttpHead& head() const = 0;
  /// The next bytes of the body; no value at its end.
  virtual std::optional<std::string> read() = 0;
};

/// Sends the request through the lean client and waits for the head. Null when that client cannot carry it.
std::unique_ptr<Transfer> send_lean(const HttpRequest& request);
/// Sends the request through libcurl and waits for the head.
std::unique_ptr<Transfer> send_broad(const HttpRequest& request);

/// Loads TLS for the lean client.
void load_tls();

}  // namespace qorvane::net::detail
