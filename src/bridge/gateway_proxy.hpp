#pragma once

#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "bridge/web_request.hpp"

/// What the web bridge passes on to the gateway, and the web tools it serves to the page.
namespace qorvane::bridge {

/// A GET of the gateway whose failure is no error: no value then.
std::optional<Json> advisory_read(const Json& session, std::string_view path);
/// A JSON call of the gateway, its answer replied as it came (502 when the gateway cannot be reached). The body
/// goes masked of credentials.
void forward_json(WebRequest& web, const Json& session, std::string_view method, std::string_view path, Json body);
/// The gateway's event stream, passed on piece by piece as it arrives; the body goes masked of credentials.
void forward_stream(WebRequest& web, const Json& session, Json body);
/// A web search for the page, through the search engines of this instance.
void serve_search(WebRequest& web);
/// A page fetched for the page, as readable text.
void serve_fetch(WebRequest& web);

}  // namespace qorvane::bridge
