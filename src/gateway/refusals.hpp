#pragma once

#include <optional>
#include <string>

#include "gateway/chat.hpp"
#include "gateway/routes.hpp"
#include "net/http.hpp"

/// What a chat request's non-success status means.
namespace qorvane::gateway {

/// Whether sending again may help: a rate limit or a server error, unless the account is out of funds.
bool is_transient(const net::HttpResponse& response);
/// One line for a coded billing refusal; "" for any other code.
std::string format_billing_refusal(const std::string& code, const Json& body);
ChatResult refusal_result(const net::HttpResponse& response, const std::optional<routes::DirectRoute>& route);

}  // namespace qorvane::gateway
