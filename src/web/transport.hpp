#pragma once

#include <string>

#include "net/http.hpp"

namespace qorvane::web {

/// The proxy that `search_proxy` names, for this request: none with mode "off", always with "always",
/// and with "auto" for hosts that could not be reached directly before. Empty: a direct connection;
/// no value: the environment's proxy.
std::optional<std::string> chosen_proxy(const std::string& url);
/// Remembers that the host could not be reached directly.
void note_unreachable(const std::string& url);

/// Sends a request of the web tools through `chosen_proxy`, and with mode "auto" once more through
/// the proxy when the direct way fails to connect.
template <class Send>
auto send_web_request(net::HttpRequest& request, Send send) {
  request.proxy = chosen_proxy(request.url);
  if (!request.proxy || !request.proxy->empty()) return send(request);
  try {
    return send(request);
  } catch (const net::ConnectionError&) {
    note_unreachable(request.url);
    request.proxy = chosen_proxy(request.url);
    if (!request.proxy || request.proxy->empty()) throw;
    return send(request);
  }
}

}  // namespace qorvane::web
