/*
 * Answers a web page's requests in two ways: by relaying them to the gateway, or by running a
 * search or a page fetch from this process. The relays build their request from the current
 * backend profile and the caller's session, mask the body first, and answer 502 when the gateway
 * cannot be reached. The search and fetch handlers read their parameters from the page's JSON
 * body, pull numbers into range, and answer 400 for a missing query or URL and 502 for a run that
 * failed.
 */
#include "bridge/gateway_proxy.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "gateway/profiles.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "safety/credential_content.hpp"
#include "web/fetch.hpp"
#include "web/search.hpp"

namespace qorvane::bridge {

// An exception, a status other than 200 and a body that does not parse all give the same empty
// value, so a caller cannot tell an outage from a bad answer.
std::optional<Json> advisory_read(const Json& session, std::string_view path) {
  try {
    net::HttpRequest request = gateway::gateway_request(gateway::get_backend_profile(), session, path);
    request.timeout = 20s;
    const net::HttpResponse response = net::fetch(request);
    if (response.status != 200) return {};
    return Json::try_parse(response.body);
  } catch (const std::exception&) {
    return {};
  }
}

// `body` is taken by value, so the masking changes this call's copy and not the caller's JSON.
void forward_json(WebRequest& web, const Json& session, std::string_view method, std::string_view path, Json body) {
  // What a page sends on to the gateway is masked of credentials, as every request of the program's own is.
  safety::mask_credential_content(body);
  net::HttpResponse response;
  try {
    net::HttpRequest request = gateway::gateway_request(gateway::get_backend_profile(), session, path);
    request.method = std::string(method);
    // A GET is sent without a body, so whatever the caller passed in `body` is dropped.
    request.body = method == "GET" ? std::string() : body.compact();
    request.headers.emplace_back("Content-Type", "application/json");
    request.timeout = 120s;
    response = net::fetch(request);
  } catch (const std::exception& error) {
    return web.reply(502, Json::object({{"error", fmt::format("backend unreachable: {}", error.what())}}));
  }
  // The gateway's own status is kept either way: a 404 with a JSON body reaches the page as that
  // 404. A body that is not JSON, even under a 200, is cut to 500 characters and wrapped as
  // `error`.
  if (std::optional<Json> answer = Json::try_parse(response.body)) return web.reply(response.status, *answer);
  const std::string text = first_chars(response.body, 500);
  web.reply(response.status, Json::object({{"error", text.empty() ? "backend returned no JSON" : text}}));
}

void forward_stream(WebRequest& web, const Json& session, Json body) {
  // Masking has to come before the request is built, because `gateway_request` is given the body
  // here.
  safety::mask_credential_content(body);
  net::HttpRequest request;
  std::unique_ptr<net::HttpStream> upstream;
  try {
    request = gateway::gateway_request(gateway::get_backend_profile(), session, "/api/chat/stream", body);
    request.headers.emplace_back("Content-Type", "application/json");
    request.timeout = 420s;
    // The upstream is opened before the reply starts, so a failure here can still be told as a
    // 502. Once `web.stream` has taken the status, a later failure can only end the stream.
    upstream = std::make_unique<net::HttpStream>(request);
  } catch (const std::exception& error) {
    return web.reply(502, Json::object({{"error", fmt::format("backend unreachable: {}", error.what())}}));
  }
  const std::unique_ptr<net::ResponseStream> out =
      web.stream(upstream->head().status, or_default(upstream->head().header("content-type"), "text/event-stream"));
  try {
    while (const std::optional<std::string> piece = upstream->read()) {
      // A piece of 10000 bytes goes out as 4096, 4096 and 1808. Returning on a failed write also
      // destroys `upstream`, so reading from the gateway stops with the page.
      for (size_t at = 0; at < piece->size(); at += 4096) {
        if (!out->write(std::string_view(*piece).substr(at, 4096))) return;  // the page went away
      }
    }
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the gateway broke off; the page sees the end
  }
}

void serve_search(WebRequest& web) {
  const Json body = web.json_body();
  const std::string query = trim(body["query"].text());
  if (query.empty()) return web.reply(400, Json::object({{"error", "a query is required"}}));
  // A missing `maxResults` gives 8, 0 becomes 1 and 500 becomes 20. The clamp works on the 64-bit
  // value, so a huge number cannot wrap when narrowed to `int`.
  web::SearchQuery search{
      .query = query,
      .max_results = static_cast<int>(std::clamp<int64_t>(body["maxResults"].to_int().value_or(8), 1, 20)),
      .region = body["region"].text()};
  // Another value is ignored, not refused; the search then keeps its default limit.
  if (const std::string limit = body["timelimit"].text(); is_one_of(limit, {"d", "w", "m", "y"}))
    search.timelimit = limit;
  // `engines` may be one name or a list; another type leaves the default of `SearchQuery` in
  // place.
  if (body["engines"].is_string()) search.engines = {body["engines"].str()};
  if (body["engines"].is_array()) search.engines = body["engines"].strings();
  Json found;
  try {
    found = web::search(search);
  } catch (const std::exception& error) {
    return web.reply(502, Json::object({{"error", fmt::format("search failed: {}", error_kind(error))}}));
  }
  if (!found["ok"].as_bool()) {
    return web.reply(502, Json::object({{"error", found["error"].str_or("search failed")},
                                        {"engines", found["engines_available"]}}));
  }
  Json results = Json::array();
  for (Json item : found["result"].items()) {
    if (item["domain"].str().empty()) {
      // An item without a domain gets the host of its URL, or an empty string when the URL does
      // not parse.
      const std::optional<net::Url> url = net::Url::parse(item["url"].text());
      item.set("domain", url ? url->host : "");
    }
    results.push_back(std::move(item));
  }
  web.reply(200, Json::object({{"query", query}, {"results", std::move(results)}, {"engine", found["engine"]}}));
}

void serve_fetch(WebRequest& web) {
  const Json body = web.json_body();
  const std::string url = trim(body["url"].text());
  if (url.empty()) return web.reply(400, Json::object({{"error", "a URL is required"}}));
  web::FetchOutcome page;
  try {
    // Numbers out of range move to the nearest bound: a `timeout` of 300 becomes 60 seconds, a
    // `maxChars` of 100 becomes 500.
    page = web::fetch_page(
        {.url = url,
         .max_chars = std::clamp<int64_t>(body["maxChars"].to_int().value_or(16000), 500, 200000),
         .timeout = Seconds(static_cast<double>(std::clamp<int64_t>(body["timeout"].to_int().value_or(15), 3, 60))),
         .identity = trim(body["identity"].text()),
         .allow_local = web::local_access_allowed()});
  } catch (const std::exception& error) {
    return web.reply(502, Json::object({{"error", fmt::format("fetch failed: {}", error_kind(error))}}));
  }
  if (!page.ok) {
    return web.reply(502, Json::object({{"error", or_default(page.error, "fetch failed")},
                                        {"blocked", page.blocked},
                                        {"attempts", page.attempts}}));
  }
  web.reply(200, Json::object({{"url", or_default(page.final_url, url)},
                               {"title", page.title},
                               {"text", page.text},
                               {"truncated", page.truncated},
                               {"transport", page.transport},
                               {"note", page.note}}));
}

}  // namespace qorvane::bridge
