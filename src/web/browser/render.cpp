#include "web/browser/render.hpp"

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

/// The session that a check left open for the user, whose cookies hold what the user cleared; else a new
/// one that nobody else sees and that ends with this fetch.
SessionPtr rendering_session() {
  if (SessionPtr kept = get_browser_session(fetch_session); kept && kept->is_alive() && kept->background) return kept;
  auto session = std::make_shared<BrowserSession>(fetch_session, StackOptions{});
  session->background = true;
  return session;
}

void keep_clearance(Page& page) {
  if (!cookies_enabled()) return;
  for (const Json& cookie : page.call("Network.getCookies")["cookies"].items()) {
    remember_cookie(cookie["domain"].str(), cookie["name"].str(), cookie["value"].str());
  }
}

RenderedPage render(const std::string& url, Seconds timeout, bool allow_local) {
  const Deadline overall(timeout);
  const SessionPtr session = rendering_session();
  session->allow_local = allow_local;
  RenderedPage rendered{.session = session->name()};
  try {
    session->run([&](Page& page) {
      // Within the caller's time: a page whose load never comes (a request that hangs) is read as it stands then.
      page.navigate(url, "domcontentloaded", overall.remaining());
      rendered.settled = page.reached("load", overall.remaining()) &&
                         page.wait_until_settled(settle_quiet, std::min(settle_limit, overall.remaining()));
      const Deadline grace(challenge_grace);
      while (true) {
        rendered.html = page.evaluate("document.documentElement ? document.documentElement.outerHTML : ''").str();
        rendered.challenge = looks_like_challenge(200, rendered.html);
        if (!rendered.challenge || grace.expired()) break;
        page.pause(1s);
      }
      rendered.status = page.document_status();  // of the page that a passed check led to, if it led on
      rendered.final_url = page.url();
      rendered.title = page.title();
      if (!rendered.challenge) keep_clearance(page);
      return Json();
    });
  } catch (...) {
    if (get_browser_session(fetch_session) == session) close_browser_session(fetch_session);
    session->close();
    throw;
  }
  // A check that stays waits for the user in the live view, unless the user turned that off. Otherwise the
  // browser has done its work and goes.
  session->needs_attention = rendered.challenge && foundation::config_flag("fetch_unlock");
  if (session->needs_attention) {
    if (get_browser_session(fetch_session) != session) register_browser_session(session);
  } else {
    if (get_browser_session(fetch_session) == session) close_browser_session(fetch_session);
    session->close();
  }
  return rendered;
}

}  // namespace

void install_page_renderer() {
  set_page_renderer([](const std::string& url, Seconds timeout, bool allow_local) {
    if (!browser_available()) throw BrowserError("no browser is installed here (chromium)");
    return render(url, timeout, allow_local);
  });
}

}  // namespace qorvane::web
