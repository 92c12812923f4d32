/*
 * Fetches the account's announcements, keeps the last good answer in a cache file and posts each
 * message to the inbox. fetch_messages gives no value on any failure, and that alone makes
 * sync_official_messages fall back to the cache. Both sources then go through the same post, which
 * skips messages it can't use.
 */
#include "ui/official_messages.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "gateway/sign_in.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "ui/inbox.hpp"

namespace qorvane::ui {
namespace {

constexpr size_t body_limit = 1200;
constexpr Seconds fetch_timeout = 5s;

/// No value when there is no credential to ask with, or no good answer.
std::optional<Json> fetch_messages(const Json& sign_in, std::string_view origin) {
  net::HttpRequest request{.url = trim_right(origin, "/") + "/api/messages?lang=zh",
                           .cookies = gateway::session_cookie(sign_in),
                           .timeout = fetch_timeout,
                           .client = net::HttpClient::lean};
  // The session cookie is preferred. The Authorization header of the sign-in is used only without
  // one, and with neither no request is sent.
  if (request.cookies.empty()) {
    const std::string& authorization = sign_in["headers"]["Authorization"].str();
    if (authorization.empty()) return std::nullopt;
    request.headers = {{"Authorization", authorization}};
  }
  net::HttpResponse response;
  if (!best_effort("fetch the official messages", [&] { response = net::fetch(request); }) || response.status != 200)
    return std::nullopt;
  const auto answer = Json::try_parse(response.body);
  if (!answer) return std::nullopt;
  Json::Array messages = (*answer)["messages"].items();
  // A message without a slug has no key for the inbox, so it isn't cached either.
  std::erase_if(messages, [](const Json& message) { return !message["slug"].truthy(); });
  return Json(std::move(messages));
}

bool post(const Json& message, const std::string& host) {
  const auto field = [&](std::string_view name) { return trim(message[name].text()); };
  if (field("slug").empty() || field("title").empty()) return false;
  // The prefix keeps these keys apart from other mail. Slug "news" with digest "abc" gives the key
  // "official:news" and the digest "official:news:abc"; a missing digest stays empty.
  const std::string key = "official:" + field("slug");
  const std::string action = field("actionUrl");
  const std::string level = field("level");
  inbox().post({.key = key,
                .title = field("title"),
                .body = first_chars(field("body"), body_limit),
                .action = action.starts_with('/') ? host + action : action,
                .level = level == "critical" ? MailLevel::alert
                         : level == "notice" ? MailLevel::warn
                                             : MailLevel::info,
                .digest = field("digest").empty() ? "" : key + ":" + field("digest")});
  return true;
}

}  // namespace

size_t sync_official_messages(const Json& sign_in, std::string_view origin) {
  const Path cache = foundation::account_path(foundation::AccountPath::home) / "messages.json";
  const auto fetched = fetch_messages(sign_in, origin);
  if (fetched) best_effort("cache the official messages", [&] { foundation::save_json_atomic(cache, *fetched); });
  // An answer with an empty list is still a value: it overwrites the cache and nothing is posted,
  // so withdrawn messages don't come back from the file.
  const Json messages = fetched ? *fetched : foundation::load_json(cache);
  const std::string host = net::Url::parse(origin).value_or(net::Url{}).host;
  size_t posted = 0;
  // Counts the messages that had a slug and a title, whether or not an earlier sync posted them
  // too.
  for (const Json& message : messages.items()) posted += post(message, host) ? 1 : 0;
  return posted;
}

}  // namespace qorvane::ui
