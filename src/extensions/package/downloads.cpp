#include "extensions/package/downloads.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "net/http.hpp"

namespace qorvane::extensions {
namespace {

void check_status(const net::HttpHead& head, const std::string& url) {
  if (head.status >= 400) throw ValueError(fmt::format("HTTP Error {}: {}", head.status, url));
}

/// The body, refused with `too_large` the moment it passes `limit`, or at once when it says it would.
std::string read_bounded(const std::string& url, Seconds timeout, size_t limit, const std::string& too_large) {
  const net::HttpRequest request{.url = url, .timeout = timeout};
  net::HttpStream stream(request);
  check_status(stream.head(), url);
  if (const std::string declared = stream.head().header("content-length"); !declared.empty()) {
    const auto length = is_digits(declared) ? parse_int(declared) : std::nullopt;
    if (!length) throw ValueError("Extension registry returned an invalid response.");
    if (static_cast<size_t>(*length) > limit) throw ValueError(too_large);
  }
  std::string body;
  while (const auto chunk = stream.read()) {
    body += *chunk;
    if (body.size() > limit) throw ValueError(too_large);
  }
  return body;
}

}  // namespace

Json fetch_registry_json(const std::string& url) {
  const std::string body = read_bounded(url, 15s, max_registry_bytes, "Extension registry exceeds the 1 MB limit.");
  const auto document = Json::try_parse(body);
  if (!document || !is_valid_utf8(body)) throw ValueError("Extension registry returned invalid JSON.");
  if (!document->is_object() || !(*document)["extensions"].is_array()) {
    throw ValueError("Extension registry has an invalid document shape.");
  }
  return *document;
}

std::string download_archive(const std::string& url) {
  return read_bounded(url, 120s, max_remote_archive_bytes, "Extension download exceeds the 10 MB limit.");
}

Json request_json(const std::string& method, const std::string& url, Seconds timeout) {
  const net::HttpResponse response = net::fetch({.method = method, .url = url, .timeout = timeout});
  check_status(response, url);
  const auto answer = Json::try_parse(response.body);
  if (!answer) throw ValueError(fmt::format("{} returned invalid JSON.", url));
  return *answer;
}

}  // namespace qorvane::extensions
