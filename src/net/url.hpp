#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorvane::net {

/// An absolute URL, split but not decoded.
struct Url {
  std::string scheme;     ///< in lower case
  std::string authority;  ///< user, host and port as written
  bool has_credentials = false;
  std::string host;  ///< in lower case, an IPv6 address without its brackets
  std::optional<int> port;
  std::string path;
  std::string query;
  std::string fragment;

  /// No value without "scheme://host", with a bad port, or with a blank or control character.
  static std::optional<Url> parse(std::string_view text);

  std::string origin() const { return scheme + "://" + authority; }
  bool is_http() const { return scheme == "http" || scheme == "https"; }
  bool is_loopback() const { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }
};

/// `reference` read against `base`, as a browser follows a link or a redirect.
std::string resolve_url(const std::string& base, std::string_view reference);

/// Escapes every byte but letters, digits, "-._~" and those in `keep`.
std::string percent_encode(std::string_view text, std::string_view keep = {});
/// Undoes "%XX" escapes; a "%" that two hex digits do not follow stays as written.
std::string percent_decode(std::string_view text);
/// As `percent_decode`, and "+" is a space, as in a query string or a form.
std::string query_decode(std::string_view text);

}  // namespace qorvane::net
