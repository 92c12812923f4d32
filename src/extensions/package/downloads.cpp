/*
 * Fetches registry documents, archives and JSON answers over HTTP, and prepares addresses for
 * display. Registry and archive downloads go through read_bounded, which follows redirects itself
 * so that scheme and size are checked on each hop. request_json is a single fetch with the
 * caller's method and timeout. shown_address strips the user part and the query values, and the
 * status and redirect errors print addresses through it.
 */
#include "extensions/package/downloads.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "extensions/release/meter.hpp"
#include "net/http.hpp"
#include "net/url.hpp"

namespace qorvane::extensions {
namespace {

void check_status(const net::HttpHead& head, const std::string& url) {
  if (head.status >= 400) throw ValueError(fmt::format("HTTP Error {}: {}", head.status, shown_address(url)));
}

// Redirects followed, not requests made: the answers at hops 0 to 4 may redirect, and a redirect
// at hop 5 throws, so at most six requests go out.
constexpr int max_redirects = 5;

// Other 3xx answers, such as 304, are not followed and end in read_bounded's status error.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/// What the meter calls a download: the last part of its address.
std::string label_of(const std::string& url) {
  const auto parsed = net::Url::parse(url);
  const std::string path = parsed ? parsed->path : url;
  // `/files/tool.qext` gives `tool.qext`, and a path that ends in a slash gives the host. Without
  // any slash rfind returns npos, which wraps to 0 when 1 is added, so the whole text is used.
  return or_default(path.substr(path.rfind('/') + 1), parsed ? parsed->host : url);
}

/// The body under the meter, refused with `too_large` the moment it passes `limit`, or at once when it says it
/// would. Redirects are followed, each hop checked as the first: an address of `schemes`, within the same limits.
/// The final answer must be a success.
std::string read_bounded(const std::string& url, Seconds timeout, size_t limit, const std::string& too_large,
                         std::initializer_list<std::string_view> schemes = {"http", "https"}) {
  // Lives as long as the loop, so Ctrl-C can cancel whichever hop is running.
  const CtrlCCancels ctrl_c;
  std::string at = url;
  for (int hop = 0;; ++hop) {
    const auto parsed = net::Url::parse(at);
    // Runs before each request, so an https-only download that is redirected to http stops before
    // the new address is contacted.
    if (!parsed || !is_one_of(parsed->scheme, schemes)) {
      throw ValueError(hop == 0
                           ? fmt::format("Unsupported download address: {}", shown_address(at))
                           : fmt::format("Download was redirected to an unsupported address: {}", shown_address(at)));
    }
    // The timeout is handed to each hop anew; it does not bound the chain as a whole.
    const net::HttpRequest request{.url = at, .timeout = timeout, .cancel = ctrl_c.cancel()};
    const auto stream = open_for_meter(request, label_of(at));
    const net::HttpHead& head = stream->head();
    // A redirect without a location falls through to the status check below and is an error there.
    if (is_redirect(head.status) && !head.header("location").empty()) {
      if (hop == max_redirects) throw ValueError(fmt::format("Too many redirects: {}", shown_address(url)));
      // A location may be relative, so it is resolved against the current hop, not the first
      // address.
      at = net::resolve_url(at, head.header("location"));
      continue;
    }
    if (head.status < 200 || head.status >= 300)
      throw ValueError(fmt::format("HTTP Error {}: {}", head.status, shown_address(at)));
    if (const std::string declared = head.header("content-length"); !declared.empty()) {
      // The digits test comes first, so "-1" is refused as invalid and can never become a huge
      // size_t in the comparison below. A length equal to the limit passes.
      const auto length = is_digits(declared) ? parse_int(declared) : std::nullopt;
      if (!length) throw ValueError("Extension registry returned an invalid response.");
      if (static_cast<size_t>(*length) > limit) throw ValueError(too_large);
    }
    // The limit applies to the bytes received as well, which covers an answer that declares no
    // length.
    return read_with_meter(*stream, label_of(at), {.bytes = limit, .too_large = too_large});
  }
}

}  // namespace

// `user:pw@host/a?token=abc&x#top` is shown as `host/a?token=…&x#top`: names and bare parameters
// stay, and values are hidden.
std::string shown_address(std::string_view url) {
  const size_t scheme_end = url.find("://");
  const size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  // Searched only up to the end of the authority, so an '@' in the path stays. The last one
  // counts, so a password that contains '@' is removed whole.
  const size_t user_end = url.substr(0, authority_end).rfind('@');
  std::string shown(url.substr(0, authority));
  shown += url.substr(user_end == std::string_view::npos || user_end < authority ? authority : user_end + 1);
  const size_t query = shown.find('?');
  if (query == std::string::npos) return shown;
  const size_t fragment = std::min(shown.find('#', query), shown.size());
  Strings parameters;
  for (const std::string& each : split(shown.substr(query + 1, fragment - query - 1), "&")) {
    const auto [name, value] = split_once(each, "=");
    parameters.push_back(contains(each, "=") ? name + "=…" : each);
  }
  return shown.substr(0, query + 1) + join(parameters, "&") + shown.substr(fragment);
}

std::string shown_source(std::string_view label) {
  return label.starts_with("url:") ? "url:" + shown_address(label.substr(4)) : std::string(label);
}

Json fetch_registry_json(const std::string& url) {
  const std::string body = read_bounded(url, 15s, max_registry_bytes, "Extension registry exceeds the 1 MB limit.");
  const auto document = Json::try_parse(body);
  if (!document || !is_valid_utf8(body)) throw ValueError("Extension registry returned invalid JSON.");
  // Only the outer shape is checked; the entries of `extensions` are left to the caller.
  if (!document->is_object() || !(*document)["extensions"].is_array()) {
    throw ValueError("Extension registry has an invalid document shape.");
  }
  return *document;
}

std::string download_archive(const std::string& url, bool https_only) {
  constexpr std::string_view too_large = "Extension download exceeds the 10 MB limit.";
  // The narrower list also applies to each redirect, not just to the first address.
  if (https_only) return read_bounded(url, 120s, max_remote_archive_bytes, std::string(too_large), {"https"});
  return read_bounded(url, 120s, max_remote_archive_bytes, std::string(too_large));
}

Json request_json(const std::string& method, const std::string& url, Seconds timeout) {
  const net::HttpResponse response = net::fetch({.method = method, .url = url, .timeout = timeout});
  check_status(response, url);
  const auto answer = Json::try_parse(response.body);
  // Any JSON value is accepted, arrays and plain values included, so the caller has to check the
  // shape.
  if (!answer) throw ValueError(fmt::format("{} returned invalid JSON.", url));
  return *answer;
}

}  // namespace qorvane::extensions
