#include "extensions/package/downloads.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "extensions/release/meter.hpp"
#include "net/http.hpp"
#include "net/url.hpp"

namespace qorvane::extensions {
namespace {

void check_status(const net::HttpHead& head, const std::string& url) {
  if (head.status >= 400) throw ValueError(fmt::format("HTTP Error {}: {}", head.status, url));
}

constexpr int max_redirects = 5;

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/// What the meter calls a download: the last part of its address.
std::string label_of(const std::string& url) {
  const auto parsed = net::Url::parse(url);
  const std::string path = parsed ? parsed->path : url;
  return or_default(path.substr(path.rfind('/') + 1), parsed ? parsed->host : url);
}

/// The body under the meter, refused with `too_large` the moment it passes `limit`, or at once when it says it
/// would. Redirects are followed, each hop checked as the first: an address of `schemes`, within the same limits.
/// The final answer must be a success.
std::string read_bounded(const std::string& url, Seconds timeout, size_t limit, const std::string& too_large,
                         std::initializer_list<std::string_view> schemes = {"http", "https"}) {
  const CtrlCCancels ctrl_c;
  std::string at = url;
  for (int hop = 0;; ++hop) {
    const auto parsed = net::Url::parse(at);
    if (!parsed || !is_one_of(parsed->scheme, schemes)) {
      throw ValueError(hop == 0 ? fmt::format("Unsupported download address: {}", at)
                                : fmt::format("Download was redirected to an unsupported address: {}", at));
    }
    const net::HttpRequest request{.url = at, .timeout = timeout, .cancel = ctrl_c.cancel()};
    const auto stream = open_for_meter(request, label_of(at));
    const net::HttpHead& head = stream->head();
    if (is_redirect(head.status) && !head.header("location").empty()) {
      if (hop == max_redirects) throw ValueError(fmt::format("Too many redirects: {}", url));
      at = net::resolve_url(at, head.header("location"));
      continue;
    }
    if (head.status < 200 || head.status >= 300) throw ValueError(fmt::format("HTTP Error {}: {}", head.status, at));
    if (const std::string declared = head.header("content-length"); !declared.empty()) {
      const auto length = is_digits(declared) ? parse_int(declared) : std::nullopt;
      if (!length) throw ValueError("Extension registry returned an invalid response.");
      if (static_cast<size_t>(*length) > limit) throw ValueError(too_large);
    }
    return read_with_meter(*stream, label_of(at), {.bytes = limit, .too_large = too_large});
  }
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

std::string download_archive(const std::string& url, bool https_only) {
  constexpr std::string_view too_large = "Extension download exceeds the 10 MB limit.";
  if (https_only) return read_bounded(url, 120s, max_remote_archive_bytes, std::string(too_large), {"https"});
  return read_bounded(url, 120s, max_remote_archive_bytes, std::string(too_large));
}

Json request_json(const std::string& method, const std::string& url, Seconds timeout) {
  const net::HttpResponse response = net::fetch({.method = method, .url = url, .timeout = timeout});
  check_status(response, url);
  const auto answer = Json::try_parse(response.body);
  if (!answer) throw ValueError(fmt::format("{} returned invalid JSON.", url));
  return *answer;
}

}  // namespace qorvane::extensions
