#pragma once

#include <string>

#include "base/utf8.hpp"
#include "net/http.hpp"

/// Reading the answers of servers that each word them their own way.
namespace qorvane::gateway {

/// The start of a body, for an error message.
inline std::string body_excerpt(const net::HttpResponse& response, size_t chars = 200) {
  return decode_lossy(first_chars(response.body, chars));
}

}  // namespace qorvane::gateway
