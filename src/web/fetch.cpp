#include "web/fetch.hpp"

#include "base/locked.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "foundation/runtime_config.hpp"
#include "net/url.hpp"
#include "runtime/result_text.hpp"
#include "web/address_rule.hpp"
#include "web/cookies.hpp"
#include "web/identities.hpp"
#include "web/readable.hpp"
#include "web/transport.hpp"

namespace qorvane::web {
namespace {

constexpr int max_redirects = 10;
constexpr size_t max_body_bytes = 32 << 20;
constexpr size_t thin_page_chars = 200;  // less text than this on a page of scripts is an app's shell

Locked<PageRenderer> renderer;

using Hop = FetchedBody;

/// A failure of one rung, and whether it was a refusal that the next rung may get past.
struct RungFailure {
  std::string error;
  bool blocked = false;
  int status = 0;  ///< the HTTP status that the rung met, when it met one
};

bool is_refusal(int status) {
  return status == 401 || status == 403 || status == 429 || status == 451 || status == 503;
}

/// The body as UTF-8. Bytes of a page that names a single-byte Western charset are read as Latin-1, which is what
/// nearly all of them hold; anything else that is not UTF-8 keeps its valid parts.
std::string text_of(const std::string& bytes, std::string_view content_type) {
  if (is_valid_utf8(bytes)) return bytes;
  const std::string type = to_lower(content_type);
  if (contains(type, "iso-8859-1") || contains(type, "latin1") || contains(type, "windows-1252")) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (const char byte : bytes) append_utf8(out, static_cast<unsigned char>(byte));
    return out;
  }
  return decode_lossy(bytes);
}

net::Fields cookies_to_send(const net::Url& url, const FetchRequest& request, const std::optional<Identity>& identity) {
  if (!request.use_cookies) return {};
  net::Fields cookies = cookies_for(url.host);
  if (identity) {
    for (auto& cookie : identity_cookies(*identity, url)) cookies.push_back(std::move(cookie));
  }
  return cookies;
}

/// One GET, redirects followed by hand so that the address rule sees every hop.
Hop get_following(std::string url, const FetchRequest& request, const std::optional<Identity>& identity) {
  for (int hop = 0;; ++hop) {
    if (const std::string refused = check_url(url, request.allow_local); !refused.empty()) throw ValueError(refused);
    const auto parsed = net::Url::parse(url);
    net::HttpRequest http{
        .url = url,
        .headers = {{"User-Agent", or_default(request.user_agent, "Mozilla/5.0 (X11; Linux x86_64) qorvane-cli")},
                    {"Accept", "text/html,application/xhtml+xml,text/plain;q=0.9,*/*;q=0.8"},
                    {"Accept-Language", "en;q=0.9,*;q=0.5"}},
        .cookies = cookies_to_send(*parsed, request, identity),
        .timeout = request.timeout,
        .cancel = request.cancel,
        .address_allowed = [allow = request.allow_local](const sockaddr& address) {
          return address_allowed(address, allow);
        }};
    net::HttpStream stream = send_web_request(http, [](const net::HttpRequest& each) { return net::HttpStream(each); });
    const net::HttpHead& head = stream.head();
    if (request.use_cookies) remember_cookies(parsed->host, head.headers);
    const std::string location = head.header("location");
    if (head.status >= 300 && head.status < 400 && !location.empty()) {
      if (hop == max_redirects) throw ValueError(fmt::format("more than {} redirects", max_redirects));
      url = resolve_url(url, location);
      if (const auto next = net::Url::parse(url); !next || !next->is_http()) {
        throw ValueError(fmt::format("the site redirected to {}, which is not an http or https address: refused",
                                     first_chars(url, 200)));
      }
      continue;
    }
    return {.status = head.status,
            .url = url,
            .content_type = head.header("content-type"),
            .body = stream.read_all(max_body_bytes)};
  }
}

bool is_text_type(std::string_view content_type) {
  const std::string type = to_lower(trim(split_once(content_type, ";").first));
  return type.empty() || type.starts_with("text/") || type.ends_with("+xml") || type.ends_with("/xml") ||
         type.ends_with("json") || type == "application/javascript" || type == "application/xhtml+xml";
}

std::variant<ReadablePage, RungFailure> read_hop(const Hop& hop) {
  if (looks_like_challenge(hop.status, hop.body)) {
    return RungFailure{fmt::format("HTTP {}: the site answered with a check for browsers", hop.status), true,
                       hop.status};
  }
  if (is_refusal(hop.status))
    return RungFailure{fmt::format("HTTP {}: the site refused the request", hop.status), true, hop.status};
  if (hop.status >= 400) return RungFailure{fmt::format("HTTP {}", hop.status), false, hop.status};
  if (!is_text_type(hop.content_type)) {
    return RungFailure{fmt::format("not a text page ({}); download it with a shell command instead", hop.content_type)};
  }
  if (!is_html(hop.content_type)) return ReadablePage{.text = text_of(hop.body, hop.content_type)};
  ReadablePage page = readable_text(text_of(hop.body, hop.content_type));
  const std::string lower = to_lower(hop.body);
  const bool scripted = contains(lower, "<script") && (contains(lower, "<noscript") || hop.body.size() > 4096);
  if (char_count(page.text) < thin_page_chars && scripted) {
    return RungFailure{"the page builds its text with scripts", true};
  }
  return page;
}

void note_attempt(FetchOutcome& outcome, std::string_view transport, std::string_view result, int status = 0) {
  Json attempt = Json::object({{"transport", transport}, {"result", result}});
  if (status > 0) attempt.set("status", status);
  outcome.attempts.push_back(std::move(attempt));
}

void finish(FetchOutcome& outcome, const FetchRequest& request, ReadablePage page, std::string final_url,
            std::string transport) {
  outcome.ok = true;
  outcome.title = std::move(page.title);
  outcome.final_url = std::move(final_url);
  outcome.transport = std::move(transport);
  outcome.total_chars = int64_t(char_count(page.text));
  if (request.max_chars > 0 && outcome.total_chars > request.max_chars) {
    outcome.truncated = true;
    outcome.full_text_path = runtime::save_full_output(page.text);
    outcome.text = first_chars(page.text, size_t(request.max_chars));
  } else {
    outcome.text = std::move(page.text);
  }
  note_attempt(outcome, outcome.transport, "ok");
}

std::optional<RungFailure> try_plain(FetchOutcome& outcome, const FetchRequest& request,
                                     const std::optional<Identity>& identity) {
  const Hop hop = get_following(request.url, request, identity);
  auto read = read_hop(hop);
  if (auto* failure = std::get_if<RungFailure>(&read)) return *failure;
  finish(outcome, request, std::move(std::get<ReadablePage>(read)), hop.url, "plain");
  return std::nullopt;
}

std::optional<RungFailure> try_browser(FetchOutcome& outcome, const FetchRequest& request) {
  if (foundation::config_text("fetch_render") == "off") return RungFailure{"rendering is turned off (fetch_render)"};
  const PageRenderer render = renderer.get();
  if (!render) return RungFailure{"no browser is available here"};
  RenderedPage rendered = render(request.url, request.timeout, request.allow_local);
  if (rendered.challenge) {
    outcome.unlock_pending = true;
    return RungFailure{fmt::format("the page waits on a check that only a person can pass: clear it in the live view "
                                   "of browser session '{}', then call web.fetch again",
                                   rendered.session),
                       true};
  }
  if (is_refusal(rendered.status)) {
    return RungFailure{fmt::format("HTTP {}: the site refused the request", rendered.status), true, rendered.status};
  }
  if (rendered.status >= 400) return RungFailure{fmt::format("HTTP {}", rendered.status), false, rendered.status};
  ReadablePage page = readable_text(rendered.html);
  if (page.title.empty()) page.title = rendered.title;
  finish(outcome, request, std::move(page), rendered.final_url, "browser");
  if (!rendered.settled) {
    outcome.note =
        "The page had not settled when it was read (its requests or its text were still changing): this is what it "
        "showed then, and it may be incomplete.";
  }
  return std::nullopt;
}

std::optional<RungFailure> try_archive(FetchOutcome& outcome, const FetchRequest& request) {
  if (!foundation::config_flag("fetch_wayback")) return RungFailure{"archive snapshots are turned off (fetch_wayback)"};
  const std::string prefix = foundation::config_text("fetch_archive_url");
  if (prefix.empty()) return RungFailure{"no archive is configured"};
  const Hop hop = get_following(prefix + request.url, request, std::nullopt);
  if (hop.status == 404) return RungFailure{"the archive has no snapshot of it", false, 404};
  auto read = read_hop(hop);
  if (auto* failure = std::get_if<RungFailure>(&read)) return *failure;
  finish(outcome, request, std::move(std::get<ReadablePage>(read)), hop.url, "archive");
  outcome.note = "The site refused a direct read; this text is the archive's snapshot and may be out of date.";
  return std::nullopt;
}

template <class Rung>
std::optional<RungFailure> attempt(FetchOutcome& outcome, std::string_view transport, Rung rung) {
  std::optional<RungFailure> failure;
  try {
    failure = rung();
  } catch (const Interrupted&) {
    throw;
  } catch (const ValueError& error) {
    failure = RungFailure{error.what()};  // refused by the address rule, or too many redirects
  } catch (const Error& error) {
    failure = RungFailure{error.what()};
  }
  if (failure) note_attempt(outcome, transport, failure->error, failure->status);
  return failure;
}

}  // namespace

bool looks_like_challenge(int status, std::string_view body) {
  static constexpr std::string_view marks[] = {
      "cf-chl",     "challenge-platform", "cf_chl_opt",           "just a moment...", "captcha", "attention required",
      "px-captcha", "ddos-guard",         "verify you are human", "are you a robot"};
  const std::string head = to_lower(body.substr(0, 64 * 1024));
  const bool marked = std::ranges::any_of(marks, [&](std::string_view mark) { return contains(head, mark); });
  return marked && (status == 403 || status == 429 || status == 503 || status == 200);
}

void set_page_renderer(PageRenderer render) { renderer.set(std::move(render)); }

FetchedBody fetch_body(const FetchRequest& request) { return get_following(request.url, request, std::nullopt); }

bool local_access_allowed() { return foundation::config_flag("web_local_access"); }

FetchOutcome fetch_page(const FetchRequest& request) {
  FetchOutcome outcome;
  std::optional<Identity> identity;
  if (!request.identity.empty()) {
    if (!foundation::config_flag("identity_enabled")) {
      outcome.error = "saved logins are off: the user turns them on with the setting identity_enabled";
      return outcome;
    }
    identity = find_identity(request.identity);
    const auto url = net::Url::parse(request.url);
    if (!identity) {
      outcome.error = fmt::format("no saved login is named '{}' (see identity.list)", request.identity);
      return outcome;
    }
    if (!url || !host_in_domains(url->host, identity->domains)) {
      outcome.error = fmt::format("the login '{}' covers only {}", request.identity, join(identity->domains, ", "));
      return outcome;
    }
  }
  if (const std::string refused = check_url(request.url, request.allow_local); !refused.empty()) {
    outcome.error = refused;
    return outcome;
  }
  const bool render_first = !identity && foundation::config_text("fetch_render") == "always";
  if (render_first) {
    if (!attempt(outcome, "browser", [&] { return try_browser(outcome, request); })) return outcome;
    if (outcome.unlock_pending) {
      outcome.error = outcome.attempts.items().back()["result"].str();
      outcome.blocked = true;
      return outcome;
    }
  }
  auto failure = attempt(outcome, "plain", [&] { return try_plain(outcome, request, identity); });
  if (!failure) return outcome;
  if (!failure->blocked) {
    outcome.error = failure->error;
    return outcome;
  }
  if (!identity) {  // a rendered page or a snapshot would not carry the login
    if (!render_first) {
      failure = attempt(outcome, "browser", [&] { return try_browser(outcome, request); });
      if (!failure || outcome.unlock_pending) {
        if (failure) outcome.error = failure->error, outcome.blocked = true;
        return outcome;
      }
    }
    failure = attempt(outcome, "archive", [&] { return try_archive(outcome, request); });
    if (!failure) return outcome;
  }
  outcome.blocked = true;
  Strings tried;
  for (const Json& step : outcome.attempts.items()) {
    tried.push_back(step["transport"].str() + ": " + step["result"].str());
  }
  outcome.error = "every way of reading the page failed (" + join(tried, "; ") + ")";
  return outcome;
}

}  // namespace qorvane::web
