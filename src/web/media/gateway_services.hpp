#pragma once

#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/event.hpp"
#include "base/json.hpp"

/// The gateway's media services: vision, transcription, video understanding and generation. They go
/// to the gateway also while the chat runs on a direct route.
namespace qorvane::web {

QORVANE_ERROR(MediaError, Error);

/// POSTs `body` to the gateway's `path` and gives the answer's JSON. Throws MediaError with a plain
/// reason, naming the service, when the gateway is not there, refuses or answers no JSON.
Json ask_gateway(std::string_view service, std::string_view path, const Json& body, Seconds timeout,
                 const std::optional<Event>& cancel);
Json get_from_gateway(std::string_view service, std::string_view path, Seconds timeout,
                      const std::optional<Event>& cancel);

/// Said beside a result while the chat runs on a direct route, whose provider never sees the file.
std::string direct_route_notice();

/// A file as a data address, with the type its suffix names.
std::string data_url(const std::string& bytes, std::string_view mime);
std::string mime_of(const std::string& path);

}  // namespace qorvane::web
