#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"

/// Replaces credential values by "[REDACTED]" and keeps what names them. A text that cannot be
/// searched is replaced whole.
namespace qorvane::safety {

/// For what is shown or exported: bearer headers, `key=value` pairs and JSON fields.
std::string redact_sensitive_text(std::string_view text);
/// The same for structured data: every string is redacted, and a field whose key names a secret (`api_key`,
/// `Cookie`, `github_token`) is replaced whole, whatever it holds.
Json redact_sensitive_json(const Json& value);
/// For what is remembered of a failed tool call: bearer headers, `key=value` pairs and URL logins.
std::string redact_tool_text(std::string_view text);

}  // namespace qorvane::safety
