#include "web/browser/render.hpp"

#include <map>

#include "base/locked.hpp"
#include "foundation/runtime_config.hpp"
#include "web/browser/registry.hpp"
#include "web/cookies.hpp"
#include "web/fetch.hpp"

namespace qorvane::web {
namespace {

constexpr const char* fetch_session = "fetch";
constexpr Seconds challenge_grace = 10s;  // most checks for browsers pass by themselves within this
constexpr Seconds settle_quiet = 500ms;   // no request and no change of the text for this long: settled
constexpr Seconds settle_limit = 4s;      // the longest wait for that after the page's load

/// The address that each session left open for a person was asked to read, by the session's name.
Locked<std::map<std::string, std::string>> kept_for;

/// The session that a check on this very address left open for the person, whose cookies hold what the
/// person cleared; null when there is none.
SessionPtr kept_session(const std::string& url) {
  const auto kept = kept_for.lock();
  for (const auto& [name, asked] : *kept) {
    if (asked != url) continue;
    SessionPtr session = get_browser_session(name);
    if (session && session->is_alive() && session->background && session->needs_attention) return session;
  }
  return nullptr;
}

/// A session of this fetch alone, which nobody else sees, named apart from the sessions that wait for a person.
SessionPtr new_session(const std::optional<Event>& cancel) {
  std::string name = fetch_session;
  for (int number = 2; get_browser_session(name); ++number) name = fmt::format("{}-{}", fetch_session, number);
  auto session = std::make_shared<BrowserSession>(name, StackOptions{.cancel = cancel});
  session->background = true;
  return session;
}

void forget(const SessionPtr& session) {
  kept_for.lock()->erase(session->name());
  if (get_browser_session(session->name()) == session) close_browser_session(session->name());
  session->close();
}

void keep_clearance(Page& page) {
  if (!cookies_enabled()) return;
  for (const Json& cookie : page.call("Network.getCookies")["cookies"].items()) {
    remember_cookie(cookie["domain"].str(), cookie["name"].str(), cookie["value"].str());
  }
}

void read_page(Page& page, const RenderRequest& request, RenderedPage& rendered) {
  // The time given is the page's, as a plain request's is the site's: it runs from here, once the browser is up, so
  // that a slow start on a busy machine takes none of it from the page or its check. Within it, a page whose load
  // never comes (a request that hangs) is read as it stands then.
  const Deadline overall(request.timeout);
  page.navigate(request.url, "domcontentloaded", overall.remaining());
  rendered.settled = page.reached("load", overall.remaining()) &&
                     page.wait_until_settled(settle_quiet, std::min(settle_limit, overall.remaining()));
  const Deadline grace(std::min(challenge_grace, overall.remaining()));
  while (true) {
    const Json shown = page.evaluate(
        "({html: document.documentElement ? document.documentElement.outerHTML : '', type: document.contentType})");
    rendered.html = shown["html"].str();
    rendered.content_type = shown["type"].str();
    rendered.status = page.document_status();  // of the page that a passed check led to, if it led on
    rendered.challenge =
        looks_like_challenge(rendered.status ? rendered.status : 200, rendered.content_type, rendered.html);
    if (!rendered.challenge || grace.expired()) break;
    page.pause(std::min<Seconds>(1s, grace.remaining()));
  }
  rendered.final_url = page.url();
  rendered.title = page.title();
  if (!rendered.challenge) keep_clearance(page);
}

RenderedPage render(const RenderRequest& request) {
  // The repeat of a fetch that sent the person to clear a check reads through that session; any other fetch
  // has a browser of its own, so that the session the person was sent to stays theirs.
  const SessionPtr kept = kept_session(request.url);
  const SessionPtr session = kept ? kept : new_session(request.cancel);
  session->allow_local = request.allow_local;
  RenderedPage rendered{.session = session->name()};
  try {
    session->run(
        [&](Page& page) {
          read_page(page, request, rendered);
          return Json();
        },
        request.cancel);
  } catch (...) {
    if (!kept || !session->is_alive()) forget(session);  // the person's session stays theirs while it lives
    throw;
  }
  // A check that stays waits for the person in the live view, unless the user turned that off. Otherwise the
  // browser has done its work and goes.
  session->needs_attention = rendered.challenge && foundation::config_flag("fetch_unlock");
  rendered.kept = session->needs_attention;
  if (session->needs_attention) {
    kept_for.lock()->insert_or_assign(session->name(), request.url);
    if (get_browser_session(session->name()) != session) register_browser_session(session);
  } else {
    forget(session);
  }
  return rendered;
}

}  // namespace

void install_page_renderer() {
  set_page_renderer([](const RenderRequest& request) {
    if (!browser_available()) throw BrowserError("no browser is installed here (chromium)");
    return render(request);
  });
}

}  // namespace qorvane::web
