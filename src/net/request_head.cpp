/*
 * Parses the head of an HTTP/1 request strictly: it either yields a filled `ServerRequest` or no
 * value at the first breach of the grammar. `parse_request_head` cuts the head into lines, gives
 * the first to `parse_request_line` and checks the others as fields. Field names are stored in
 * lower case, which the lookup in `ServerRequest::header` relies on.
 */
#include "net/request_head.hpp"

#include "base/text.hpp"

namespace qorvane::net {

namespace {

bool is_token_char(char c) {
  // `std::isalnum` is undefined for negative values, which a plain char above ASCII may have.
  const auto byte = static_cast<unsigned char>(c);
  if (std::isalnum(byte)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_token_char); }

/// Visible characters, blanks and bytes above ASCII; no other control character.
bool is_field_value(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
  });
}

std::string_view without_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<uint64_t> whole_number(std::string_view text) {
  // Nineteen digits always fit: 9999999999999999999 is below 2^64, while twenty digits could
  // overflow. Signs and blanks are refused as well.
  if (text.empty() || text.size() > 19 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return {};
  uint64_t value = 0;
  for (const char c : text) value = value * 10 + static_cast<uint64_t>(c - '0');
  return value;
}

// Splits at the first two spaces. A further space ends up in the version and fails its length
// check, and a doubled one leaves the target empty. `request` is written only after all checks
// have passed.
bool parse_request_line(std::string_view line, ServerRequest& request) {
  const size_t first = line.find(' ');
  const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!is_token(method) || !target.starts_with('/')) return false;
  if (!std::ranges::all_of(target, [](char c) { return c > 0x20 && c < 0x7f; })) return false;
  if (version.size() != 8 || !version.starts_with("HTTP/1.") || version[7] < '0' || version[7] > '9') return false;
  request.method = std::string(method);
  request.target = std::string(target);
  // "/a/b?x=1" gives the path "/a/b"; without a '?' the whole target is the path.
  request.path = request.target.substr(0, request.target.find('?'));
  return true;
}

}  // namespace

std::string ServerRequest::header(std::string_view name) const {
  const auto found = headers.find(to_lower(name));
  // A missing field and an empty one look the same to the caller.
  return found == headers.end() ? "" : found->second;
}

std::optional<ServerRequest> parse_request_head(std::string_view head) {
  if (!head.ends_with("\r\n\r\n")) return {};
  head.remove_suffix(2);  // each line below ends with its own CR LF
  ServerRequest request;
  bool first_line = true;
  std::optional<std::string> declared_length;
  while (!head.empty()) {
    // Always found, because what remains of the head ends with CR LF until it is empty.
    const size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 2);
    // A lone CR or LF is refused, since another reader could take it for the end of a line.
    if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) return {};
    if (std::exchange(first_line, false)) {
      if (!parse_request_line(line, request)) return {};
      continue;
    }
    const size_t colon = line.find(':');
    // A blank is no token character, so "Host : x" and a continuation line that starts with a
    // blank are both refused.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return {};
    const std::string_view value = without_blanks(line.substr(colon + 1));
    if (!is_field_value(value)) return {};
    const std::string name = to_lower(line.substr(0, colon));
    if (name == "host" && request.headers.contains(name)) return {};
    if (name == "content-length") {
      // Repeated lengths must agree as text: "5" twice passes, "5" and "05" do not.
      if (declared_length && *declared_length != value) return {};
      declared_length = std::string(value);
    }
    // For other repeated fields the last value replaces the earlier ones.
    request.headers[name] = std::string(value);
  }
  if (first_line) return {};
  // With a transfer encoding the body's end is marked by the encoding, so a declared length is not
  // used.
  if (declared_length && !request.headers.contains("transfer-encoding"))
    request.content_length = whole_number(*declared_length);
  return request;
}

}  // namespace qorvane::net
