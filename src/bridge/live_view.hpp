#pragma once

#include "bridge/web_request.hpp"

/// The live view of a browser session: its RFB server's bytes relayed over the page's WebSocket, both ways.
namespace qorvane::bridge {

/// Serves `/api/vnc`: answers with an error, or upgrades and relays until either side ends.
void serve_live_view(WebRequest& web);

}  // namespace qorvane::bridge
