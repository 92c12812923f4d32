#pragma once

#include <string>

#include "foundation/runtime_config.hpp"
#include "net/http.hpp"

namespace qorvane::web {

/// Sends a request of the web tools through the proxy that `search_proxy` names: never with mode
/// "off", always with "always", and with "auto" only after the direct way failed to connect.
/// Without a proxy setting the environment's proxy applies.
template <class Send>
auto send_web_request(net::HttpRequest& request, Send send) {
  const std::string proxy = foundation::config_text("search_proxy");
  const std::string mode = foundation::config_text("search_proxy_mode");
  if (proxy.empty() || mode == "off") return send(request);
  if (mode == "always") {
    request.proxy = proxy;
    return send(request);
  }
  try {
    request.proxy = "";
    return send(request);
  } catch (const net::ConnectionError&) {
    request.proxy = proxy;
    return send(request);
  }
}

}  // namespace qorvane::web
