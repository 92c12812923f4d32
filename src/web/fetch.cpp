#include "web/fetch.hpp"

#include "base/locked.hpp"
#include "base/regex.hpp"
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
#include "web/untrusted.hpp"

namespace qorvane::web {
namespace {

constexpr int max_redirects = 10;
constexpr size_t max_body_bytes = 32 << 20;
constexpr size_t thin_page_chars = 200;     // less text than this on a page of scripts is an app's shell
constexpr size_t interstitial_chars = 600;  // a check for browsers says little more than this to a person
constexpr size_t challenge_scan_bytes = 64 << 10;

Locked<PageRenderer> renderer;

using Hop = FetchedBody;

/// A failure of one rung, and whether it was a refusal that the next rung may get past.
struct RungFailure {
  std::string error;
  bool blocked = false;
  int status = 0;  ///< the HTTP status that the rung met, when it met one
  /// What the plain answer held, for a page that its scripts build: read as it stands when no later rung can
  /// render it.
  std::optional<std::pair<ReadablePage, std::string>> fallback;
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
                                     shown_url(first_chars(url, 200))));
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

/// Whether the page has scripts that may build it: a script of code (no type, or a type of code, rather than
/// data such as JSON) that is loaded from elsewhere, or that is more than a line or two inline.
bool builds_with_scripts(std::string_view html) {
  static const Regex script_element(R"(<script\b([^>]*)>([\s\S]*?)</script)", Regex::icase);
  static const Regex type_attribute(R"(\btype\s*=\s*["']?([^"'\s>]*))", Regex::icase);
  static const Regex source_attribute(R"(\bsrc\s*=)", Regex::icase);
  constexpr size_t inline_builder_bytes = 200;
  for (const auto& element : script_element.find_all(html.substr(0, challenge_scan_bytes * 4))) {
    if (const auto type = type_attribute.search(element.view(1))) {
      const std::string kind = to_lower(type->view(1));
      if (!kind.empty() && kind != "module" && !contains(kind, "javascript") && !contains(kind, "ecmascript")) continue;
    }
    if (source_attribute.test(element.view(1)) || trim(element.view(2)).size() > inline_builder_bytes) return true;
  }
  return false;
}

std::variant<ReadablePage, RungFailure> read_hop(const Hop& hop) {
  if (looks_like_challenge(hop.status, hop.content_type, hop.body)) {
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
  const std::string html = text_of(hop.body, hop.content_type);
  ReadablePage page = readable_text(html);
  // Next to no text, and scripts to build it: an application's shell, which only a browser shows filled.
  if (char_count(page.text) < thin_page_chars && (builds_with_scripts(html) || contains(to_lower(html), "<noscript"))) {
    return RungFailure{.error = "the page builds its text with scripts",
                       .blocked = true,
                       .fallback = std::pair{std::move(page), hop.url}};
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
  RenderedPage rendered = render(
      {.url = request.url, .timeout = request.timeout, .allow_local = request.allow_local, .cancel = request.cancel});
  if (rendered.challenge && !rendered.kept) {
    return RungFailure{
        "the page waits on a check that only a person can pass, and no browser was left open for it "
        "(fetch_unlock is off)",
        true};
  }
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

bool looks_like_challenge(int status, std::string_view content_type, std::string_view body) {
  // Only the checks of the services that screen browsers carry these: their scripts, forms and ids.
  static constexpr std::string_view vendor_marks[] = {
      "cf-chl",     "challenge-platform", "cf_chl_opt",         "px-captcha",
      "ddos-guard", "captcha-delivery",   "_incapsula_resource"};
  // What such a check says to a person.
  static constexpr std::string_view phrases[] = {
      "just a moment",      "attention required",    "verify you are human",        "verifying you are human",
      "are you a robot",    "checking your browser", "complete the security check", "solve the captcha",
      "captcha to continue"};
  if (!is_html(content_type) || body.find('<') == std::string_view::npos) return false;
  const std::string head = to_lower(body.substr(0, challenge_scan_bytes));
  const auto any_in = [](std::string_view text, const auto& words) {
    return std::ranges::any_of(words, [&](std::string_view word) { return contains(text, word); });
  };
  const bool vendor = any_in(head, vendor_marks);
  const bool worded = any_in(head, phrases) || contains(head, "captcha");
  if (status == 403 || status == 429 || status == 503) return vendor || worded;
  if (status < 200 || status >= 300 || (!vendor && !worded)) return false;
  // An answer that went through: a check only when the page is hardly more than one. An article about
  // captchas, or a form with a captcha widget in it, has text of its own, and says nothing of the check.
  const ReadablePage page = readable_text(body);
  if (char_count(page.text) >= interstitial_chars) return false;
  const std::string title = to_lower(page.title);
  return vendor || any_in(title, phrases) || contains(title, "captcha") || any_in(to_lower(page.text), phrases);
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
  std::optional<RungFailure> rendering;
  if (render_first) {
    rendering = attempt(outcome, "browser", [&] { return try_browser(outcome, request); });
    if (!rendering) return outcome;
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
  auto shell = std::move(failure->fallback);
  if (!identity && !render_first) {  // a rendered page or a snapshot would not carry the login
    rendering = attempt(outcome, "browser", [&] { return try_browser(outcome, request); });
    if (!rendering || outcome.unlock_pending) {
      if (rendering) outcome.error = rendering->error, outcome.blocked = true;
      return outcome;
    }
  }
  if (shell) {  // no browser built it: what the plain answer holds is still the page
    const std::string why = rendering ? rendering->error : "a browser would not carry the saved login";
    finish(outcome, request, std::move(shell->first), std::move(shell->second), "plain");
    outcome.note = "The page builds its text with scripts, and it was not rendered (" + why +
                   "): this is the text of its plain answer, and it may be incomplete.";
    return outcome;
  }
  if (!identity) {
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
