#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

/// The head of an HTTP/1.x request, as our loopback server reads it from a peer it does not trust.
namespace qorvane::net {

struct ServerRequest {
  std::string method;                          ///< as sent, e.g. "POST"
  std::string target;                          ///< the path and the query
  std::string path;                            ///< without the query
  std::map<std::string, std::string> headers;  ///< names in lower case; a repeated field keeps its last value
  std::optional<uint64_t> content_length;      ///< as declared; none when absent, not a whole number or chunked

  /// Empty when absent.
  std::string header(std::string_view name) const;
};

/// Reads a head that ends with its empty line (CR LF CR LF). None for anything that is not a well-formed
/// request: a request line other than "<method> <target starting with '/'> HTTP/1.<digit>", a field that is
/// not "<token>: <value>", a control character or a folded line, a repeated `Host`, or two different
/// `Content-Length` values. A `Content-Length` that is not a whole number is kept as a field and leaves
/// `content_length` empty, so that a handler can answer it.
std::optional<ServerRequest> parse_request_head(std::string_view head);

}  // namespace qorvane::net
