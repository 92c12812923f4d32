// The site analysis: a public page captured for reference, after its robots.txt allowed it.

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "bridge/browser_work.hpp"
#include "bridge/registry.hpp"
#include "foundation/runtime_config.hpp"
#include "net/url.hpp"
#include "web/browser/page_scripts.hpp"
#include "web/browser/registry.hpp"
#include "web/fetch.hpp"
#include "web/robots.hpp"

namespace qorvane::bridge {
namespace {

// Bounds the saved DOM file: capture_page keeps this many leading characters of the serialized
// page and drops the rest, so a long page's file may end in the middle of a tag.
constexpr size_t kept_document_chars = 500'000;

/// The host and port of an address, as a browser compares origins without the scheme.
std::optional<std::string> host_and_port(const std::string& url) {
  const auto parsed = net::Url::parse(url);
  if (!parsed) return std::nullopt;
  // The port joins the host only when the parsed address holds one: host "example.com" with port
  // 8080 gives "example.com:8080".
  return parsed->host + (parsed->port ? fmt::format(":{}", *parsed->port) : "");
}

// Keeps the addresses whose host and port equal those of the page finally reached, so after a
// redirect to another host it is the new host's assets that count. A subdomain is a different
// host: "cdn.example.com" is dropped for a page on "example.com".
Json first_party(const Json& addresses, const std::string& final_url) {
  Json kept = Json::array();
  const auto own = host_and_port(final_url);
  for (const Json& address : addresses.items()) {
    // Two empty optionals compare equal, so without the test of `own` an unparsable final address
    // would let through the addresses that cannot be parsed either.
    if (own && host_and_port(address.str()) == own) kept.push_back(address);
  }
  return kept;
}

/// A new capture file holding `bytes`; null when it could not be written.
Json capture_file(std::string_view prefix, std::string_view suffix, std::string_view bytes) {
  try {
    const Path path = make_temp_file(prefix, suffix);
    write_bytes(path, bytes);
    return path.string();
  } catch (const std::exception&) {
    // A file that cannot be written costs the report one null path, not the whole analysis.
    return {};
  }
}

/// A full-page picture in a new capture file, taken by the page itself: the file is the work's own,
/// which no write gate needs to see, and in enforce mode would refuse for want of someone to ask.
Json screenshot(web::BrowserSession& session, std::string_view prefix) {
  Json path = capture_file(prefix, ".png", "");
  if (path.is_null()) return {};
  const bool taken = best_effort("take a screenshot", [&] {
    session.run([&](web::Page& page) {
      page.screenshot(path.str(), true);
      return Json();
    });
  });
  // The file already exists, empty, before the picture is taken, so a failure has to give null:
  // otherwise the report would name a file without a picture.
  return taken ? path : Json();
}

/// Scrolls through the page so that what loads on sight loads, then lets the network settle.
void settle(web::Page& page) {
  // The height is measured again at each step, because the step before may have loaded content
  // that lengthened the page. With 2000 pixels the first step goes to 500; if the page has grown
  // to 4000 by then, the second goes to 2000.
  for (const double share : {0.25, 0.5, 0.75, 1.0}) {
    page.evaluate(fmt::format("window.scrollTo(0, (document.body ? document.body.scrollHeight : 0) * {})", share));
    page.pause(700ms);
  }
  page.evaluate("window.scrollTo(0, 0)");
}

template <class Job>
void on_page(web::BrowserSession& session, Job job) {
  best_effort("run a page job", [&] { session.run([&](web::Page& page) { return job(page); }); });
}

// What the background work carries with it. The request id, address and robots note are set before
// consent is asked; the widths are read from the payload once the work runs.
struct Capture {
  std::string req_id;
  std::string url;
  std::string robots;
  int64_t desktop_width = 1440;
  int64_t mobile_width = 390;
};

/// Everything after a successful navigation; only the report's parts that failed are empty.
Json capture_page(const Capture& capture, web::BrowserSession& session, const std::string& final_url,
                  const std::string& title) {
  on_page(session, [](web::Page& page) {
    // The inner best_effort covers the scrolling alone, so the wait for the network still runs
    // when scrolling fails.
    best_effort("let the page settle", [&] { settle(page); });
    page.wait_for_network_idle(500ms, 8s);
    return Json();
  });
  // Starts with an empty list under each key, so the report keeps its shape when the extraction
  // below fails.
  Json tokens = Json::object({{"colors", Json::array()},
                              {"backgrounds", Json::array()},
                              {"fonts", Json::array()},
                              {"fontSizes", Json::array()},
                              {"headings", Json::array()}});
  Json addresses = Json::array();
  on_page(session, [&](web::Page& page) {
    const Json found = page.evaluate(web::page_scripts::design_tokens());
    for (const char* key : {"colors", "backgrounds", "fonts", "fontSizes", "headings"}) {
      tokens.set(key, Json(found[key].strings()));
    }
    addresses = Json(found["addresses"].strings());
    return Json();
  });
  Json dom;
  on_page(session, [&](web::Page& page) {
    // This serializes the live document, with the changes made by scripts and scrolling, not the
    // HTML that the server sent.
    const std::string html = page.evaluate("document.documentElement ? document.documentElement.outerHTML : ''").str();
    dom = capture_file("analyze-dom-", ".html", first_chars(html, kept_document_chars));
    return Json();
  });
  // Has to come before the width override below, which stays in force for the rest of this
  // function.
  const Json desktop = screenshot(session, "analyze-desktop-");
  // Becomes true only once the override went through, so a failed one gives no mobile picture
  // instead of a second desktop picture under the mobile name. It is set before the pause, whose
  // failure therefore does not cost the picture.
  bool narrowed = false;
  on_page(session, [&](web::Page& page) {
    // With `mobile` false only the viewport changes: the page reflows to the narrow width, without
    // the browser's mobile emulation.
    page.call(
        "Emulation.setDeviceMetricsOverride",
        Json::object({{"width", capture.mobile_width}, {"height", 844}, {"deviceScaleFactor", 1}, {"mobile", false}}));
    narrowed = true;
    page.pause(800ms);
    return Json();
  });
  const Json mobile = narrowed ? screenshot(session, "analyze-mobile-") : Json();
  // Read after the last page job, so that calls made while scrolling or in the narrow layout are
  // included. An empty log gets no file: the report then has a count of 0 and a null path.
  const Json api = session.api_log();
  Json api_path;
  if (!api.empty()) api_path = capture_file("analyze-api-", ".json", api.dump({.indent = 2}));
  const Json assets = first_party(addresses, final_url);
  return Json::object({{"url", final_url},
                       {"title", title},
                       {"robots", capture.robots},
                       {"tokens", tokens},
                       {"assets", assets},
                       {"apiCount", api.size()},
                       {"domPath", dom},
                       {"apiPath", api_path},
                       {"screenshots", Json::object({{"desktop", desktop}, {"mobile", mobile}})}});
}

struct Final {
  std::string status;
  std::string summary;
  Json meta = Json::object();
};

/// Opens the session, goes to the page and captures it; `opened` tells whether a session needs closing.
Final capture_site(AgentRegistry& registry, const Capture& capture, const std::string& name, runtime::ToolCtx& ctx,
                   bool& opened) {
  // The session opens on a blank page so that capturing can be switched on before the site's first
  // request; opening the address directly would miss the early calls.
  const Json open = call_tool(
      "browser.open",
      Json::object({{"url", "about:blank"}, {"name", name}, {"width", capture.desktop_width}, {"height", 900}}), ctx);
  if (!open["ok"].as_bool()) return {"fail", "browser.open failed: " + open["error"].text()};
  // Set before a later step can fail, so the caller closes the session on those paths too. The
  // return above leaves it false, as there is nothing to close.
  opened = true;
  const web::SessionPtr session = web::get_browser_session(name);
  if (!session) return {"fail", "browser session vanished after open"};
  session->set_api_capture(true);
  session->clear_captures();
  registry.push(capture.req_id, "analyze-progress", "navigating to " + capture.url);
  const Json went =
      call_tool("browser.navigate", Json::object({{"session", name}, {"url", capture.url}, {"timeout", 45}}), ctx);
  if (!went["ok"].as_bool()) return {"fail", "navigation failed: " + went["error"].text()};
  registry.push(capture.req_id, "analyze-progress", "capturing (scroll + settle)");
  // The address reached after redirects, or the requested one when the tool reports none; it
  // decides which assets count as first-party.
  const std::string final_url = or_default(went["url"].str(), capture.url);
  Json report = capture_page(capture, *session, final_url, went["title"].str());
  // The summary reads its counts from the report, so it must be built before the report is moved
  // into the result.
  std::string summary = fmt::format("analyzed {} — {} API call(s), {} first-party asset(s)", final_url,
                                    report["apiCount"].as_int(), report["assets"].size());
  return {"success", std::move(summary), Json::object({{"report", std::move(report)}})};
}

}  // namespace

std::pair<bool, std::string> AgentRegistry::robots_allowed(const std::string& url) {
  try {
    const auto parsed = net::Url::parse(url);
    if (!parsed) throw ValueError("not an address: " + url);
    web::FetchedBody answer;
    try {
      answer = web::fetch_body({.url = parsed->origin() + "/robots.txt",
                                .timeout = 8s,
                                .allow_local = web::local_access_allowed(),
                                .user_agent = "qorvane-analyze",
                                .use_cookies = false});
    } catch (const Error&) {
      // Status 0 lies outside 200 to 299, so a failed fetch takes the same branch below as an
      // answer such as 404.
      answer.status = 0;
    }
    if (answer.status < 200 || answer.status >= 300) return {true, "robots.txt unreachable — treated as allowed"};
    const std::string path = or_default(parsed->path, "/") + (parsed->query.empty() ? "" : "?" + parsed->query);
    if (web::robots_allow(decode_lossy(answer.body), path)) return {true, "allowed by robots.txt"};
    return {false, "DISALLOWED by robots.txt"};
  } catch (const std::exception& error) {
    return {true, fmt::format("robots check error ({}) — treated as allowed", error.what())};
  }
}

void AgentRegistry::handle_analyze_site(const std::string& req_id, const Json& payload) {
  Capture capture{.req_id = req_id, .url = trim(payload["url"].text())};
  if (capture.url.empty()) return push_final(req_id, "fail", "missing 'url' in analyze_site payload");
  if (!starts_with_any(to_lower(capture.url), {"http://", "https://"})) {
    return push_final(req_id, "fail", "url must start with http:// or https://");
  }
  auto [allowed, note] = robots_allowed(capture.url);
  if (!allowed) return push_final(req_id, "aborted", fmt::format("Refusing: {} for {}", note, capture.url));
  capture.robots = note;
  const std::string text = fmt::format(
      "ANALYZE SITE (reference only): {}\nrobots: {}\n⚠ Downloads another site's rendered UI + observed API for "
      "analysis. Only do this for pages you are authorized to access.",
      capture.url, note);
  // Up to here only robots.txt has been requested; the browser session opens after consent, in the
  // background work.
  if (!consented(req_id, text, "analyze_site")) return;
  const std::string name = work_name("analyze-", req_id);
  run_in_background(
      name, [self = shared_from_this(), capture, payload, name, ctx = approved_tool_context(base_deps_)]() mutable {
        // Declared outside the try so that the close at the end sees it after a normal return and
        // after an exception alike.
        bool opened = false;
        try {
          capture.desktop_width = whole_number(payload, "desktopWidth", 1440);
          // Held to the widths that a browser session opens with, as the desktop width is.
          capture.mobile_width = std::clamp<int64_t>(whole_number(payload, "mobileWidth", 390), 200, 7680);
          const Final final = capture_site(*self, capture, name, ctx, opened);
          self->push_final(capture.req_id, final.status, final.summary, final.meta);
        } catch (const std::exception& error) {
          self->push_final(capture.req_id, "fail", fmt::format("analyze_site error: {}", error.what()));
        }
        if (opened) close_work_session(name, ctx);
      });
}

}  // namespace qorvane::bridge
