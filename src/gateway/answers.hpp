#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "net/http.hpp"

/// Reading the answers of servers that each word them their own way.
namespace qorvane::gateway {

/// The text of the first of `keys` whose value is not empty, or "".
inline std::string first_text(const Json& object, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    if (object[key].truthy()) return object[key].text();
  }
  return {};
}

/// The start of a body, for an error message.
inline std::string body_excerpt(const net::HttpResponse& response, size_t chars = 200) {
  return decode_lossy(first_chars(response.body, chars));
}

}  // namespace qorvane::gateway
