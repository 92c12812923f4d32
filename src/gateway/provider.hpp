#pragma once

#include <optional>
#include <string>

#include "base/event.hpp"
#include "gateway/chat_body.hpp"
#include "gateway/routes.hpp"
#include "net/http.hpp"

/// What a direct route's provider is sent, and how its answers are read.
namespace qorvane::gateway::routes {

struct ProviderRequest {
  std::string url;
  ChatBody body;
  net::Fields headers;  ///< the route's key, and nothing of the product's
};
/// A gateway chat body as a chat-completions request.
ProviderRequest build_request(const DirectRoute& route, const ChatBody& payload);

/// A provider's `usage` object as a billing record.
Json usage_billing(const Json& usage);
/// The reason given in a provider's error body, or "".
std::string error_message(const Json& body);

/// The provider's models; a window of 0 is unknown. Throws Error, or Interrupted when cancelled.
ModelWindows fetch_catalog(std::string_view base_url, const std::string& key, Seconds timeout = 20s,
                           const std::optional<Event>& cancel = {});

}  // namespace qorvane::gateway::routes
