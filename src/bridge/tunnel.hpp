#pragma once

#include <string>

#include "bridge/web_request.hpp"
#include "net/http_server.hpp"

namespace qorvane::bridge {

/// One request passed to a web server on a loopback port, without the bridge's own credentials: its token is
/// dropped from the query, its cookie and its header. `local_runtime` is whether this bridge serves a workspace.
void serve_tunnel(WebRequest& web, net::Exchange& exchange, const std::string& token, const std::string& cookie_secret,
                  bool local_runtime);

}  // namespace qorvane::bridge
