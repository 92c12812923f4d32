/*
 * Sends webtest and analyze_site requests through an AgentRegistry and checks the events that come
 * back, with browser sessions working on pages served from loopback. The fixture's sink files each
 * event under its request id; a test sends a request, then waits for its final event or polls for
 * an earlier one, and reads content, status and report from it. The loopback server both supplies
 * the pages and keeps the requests it got, so a test can also show that nothing was fetched.
 * Browser sessions and runtime settings are shared by the process, so the fixture sets them up and
 * clears them around each test.
 */
#include <gmock/gmock.h>

#include <condition_variable>

#include "base/env.hpp"
#include "base/files.hpp"
#include "bridge/registry.hpp"
#include "foundation/runtime_config.hpp"
#include "safety/policy_config.hpp"
#include "support/loopback_server.hpp"
#include "support/sandbox.hpp"
#include "web/browser/registry.hpp"
#include "web/tools.hpp"

namespace qorvane::bridge {
namespace {

using test::LoopbackServer;
using testing::ElementsAre;
using testing::HasSubstr;
using Reply = LoopbackServer::Reply;

// The handler finds `out` and `who` by their ids, which a browser exposes as globals. Typing "Ada"
// and clicking the button therefore leaves "Hello Ada" in the paragraph, which the evaluate and
// expect steps read back.
constexpr const char* form_page = R"(<!doctype html><title>Form</title>
<input id="who"><button id="go" onclick="out.textContent = 'Hello ' + who.value">Greet</button><p id="out"></p>)";

// Each part feeds one check of the analysis: a text colour, a background, a blank heading between
// two real ones, one image of the site itself and one of another host, and a script that makes a
// single API call. The script changes the title to "Shop 2" once the two items arrive, so the
// title depends on when it is read.
constexpr const char* shop_page = R"html(<!doctype html><title>Shop</title>
<main style="background: rgb(250, 250, 240)"><h1 style="color: rgb(200, 0, 0)">Shop</h1><h2>  </h2><h2>Offers</h2></main>
<img src="/logo.png"><img src="http://127.0.0.2:9/elsewhere.png">
<script>fetch('/api/items').then(r => r.json()).then(items => document.title = 'Shop ' + items.length)</script>)html";

/// The events of every request, and a wait for one request's final that outlasts a browser's start.
struct Events {
  // Guards `all`, which the sink fills while the test's own thread reads it.
  std::mutex mutex;
  std::condition_variable changed;
  // Kept in order of arrival for all requests together; the sink adds a `reqId` to each event so
  // that they can be told apart again.
  std::vector<Json> all;
};

class SiteRequests : public testing::Test {
 protected:
  SiteRequests()
      : site([](const LoopbackServer::Request& request) {
          // Only paths under /private are forbidden, so the same shop page can be asked for once
          // with and once without permission.
          if (request.path == "/robots.txt") return Reply{.body = "User-agent: *\nDisallow: /private\n"};
          // The accented letter makes the later check of the captured response body cover text
          // beyond ASCII.
          if (request.path == "/api/items")
            return Reply{.body = R"(["tea", "café"])", .headers = {"Content-Type: application/json"}};
          // The page logs a console error but still shows its heading, so a test of it can fail on
          // the error alone.
          if (request.path == "/noisy")
            return Reply{.body = "<title>Noisy</title><h1>Hi</h1><script>console.error('boom')</script>",
                         .headers = {"Content-Type: text/html"}};
          // Matched by prefix, so "/shop?x=1" and "/private/x" get the page as well.
          if (request.path.starts_with("/shop") || request.path.starts_with("/private"))
            return Reply{.body = shop_page, .headers = {"Content-Type: text/html"}};
          if (request.path == "/form") return Reply{.body = form_page, .headers = {"Content-Type: text/html"}};
          return Reply{.status = 404};  // the browser's own /favicon.ico among others: no error of the page
        }) {
    // The directory has to exist before TMPDIR names it; the screenshots of an analysis are later
    // expected under this "tmp".
    make_dirs(test::sandbox() / "tmp");
    env::set("TMPDIR", test::sandbox() / "tmp");
    web::register_web_tools();
    foundation::set_runtime_config("browser_action_delay_min", 0);
    foundation::set_runtime_config("browser_action_delay_max", 0);
    foundation::set_runtime_config("browser_auto_snapshot", false);
    // With "auto" a request is approved without a question, which is why the event lists below
    // begin with "approval-decided". The test about asking switches this to "ask".
    registry->set_app_mode(Json::object({{"approval", "auto"}}));
    // The policy asks about every browser action and file write: the request's one approval covers them.
    EXPECT_TRUE(safety::set_mode("enforce"));
    // The lambda holds its own shared pointer to the store, so the store lives as long as the sink
    // does, even after the fixture's `events_` is gone.
    registry->set_sink([events = events_](const Json::Array& batch, const std::string& req_id) {
      {
        const std::lock_guard lock(events->mutex);
        // Iterates by value because the batch is const and `set` changes the event.
        for (Json event : batch) events->all.push_back(event.set("reqId", req_id));
      }
      // Notified after the lock is released, so a woken waiter can take the mutex at once.
      events->changed.notify_all();
    });
  }
  // The registry stops taking part first, then the sessions close, and the settings go last.
  // Sessions or settings left behind would carry over into the next test of the process.
  ~SiteRequests() override {
    registry->unregister();
    web::close_all_browser_sessions();
    foundation::reset_runtime_config();
  }

  // A kind must be reserved before it is submitted. The ASSERT returns from this helper only: if
  // the reservation fails, nothing is submitted and the test goes on, to fail when it looks for
  // the events.
  void send(const std::string& id, const std::string& kind, Json payload) {
    ASSERT_TRUE(registry->reserve(kind));
    registry->submit(Json::object({{"reqId", id}, {"kind", kind}, {"payload", std::move(payload)}}));
  }
  // Returns a copy made under the lock, so the caller can read it while more events arrive. An id
  // without events gives an empty vector.
  std::vector<Json> of(const std::string& id) {
    const std::lock_guard lock(events_->mutex);
    std::vector<Json> found;
    for (const Json& event : events_->all) {
      if (event["reqId"].str() == id) found.push_back(event);
    }
    return found;
  }
  // Returns at once if the final event is already stored. After 90 seconds without one it returns
  // a null Json, so the caller's comparisons fail instead of the test hanging.
  Json final_of(const std::string& id) {
    std::unique_lock lock(events_->mutex);
    Json final;
    // The predicate runs with the lock held and scans from the start at each wake, since a
    // notification may belong to another request.
    events_->changed.wait_for(lock, 90s, [&] {
      for (const Json& event : events_->all) {
        if (event["reqId"].str() == id && event["type"].str() == "final") final = event;
      }
      return !final.is_null();
    });
    return final;
  }
  Strings types(const std::string& id) {
    Strings found;
    for (const Json& event : of(id)) found.push_back(event["type"].str());
    return found;
  }

  // Declared first and so destroyed last: the registry that may still talk to the site goes before
  // it.
  LoopbackServer site;
  std::shared_ptr<AgentRegistry> registry = AgentRegistry::create(nullptr);
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

TEST_F(SiteRequests, AnswersPayloadsThatCannotRunWithoutABrowser) {
  const std::vector<std::tuple<std::string, Json, std::string>> cases{
      {"webtest", Json::object(), "missing 'tests' in webtest payload"},
      {"webtest", Json::object({{"tests", Json::array()}}), "missing 'tests' in webtest payload"},
      {"webtest", Json::object({{"tests", Json::array({5, "x"})}}), "webtest: 0/0 test(s) passed"},
      {"analyze_site", Json::object({{"url", "  "}}), "missing 'url' in analyze_site payload"},
      {"analyze_site", Json::object({{"url", "ftp://example.com/"}}), "url must start with http:// or https://"},
      {"analyze_site", Json::object({{"url", "HTTP://127.0.0.1:1/"}, {"desktopWidth", "wide"}}),
       "analyze_site error: 'desktopWidth' must be a whole number, not \"wide\""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [kind, payload, summary] = cases[i];
    // Each case has its own id, r0 to r5, or `final_of` could return the final of an earlier case.
    send("r" + std::to_string(i), kind, payload);
    const Json final = final_of("r" + std::to_string(i));
    EXPECT_EQ(final["meta"]["status"].str(), "fail") << kind;
    EXPECT_EQ(final["content"].str(), summary) << kind;
  }
  EXPECT_TRUE(web::browser_sessions().empty());
}

// Two requests are held at their approval, so the text of the question can be read before anything
// runs. One is then answered with a decision and the other aborted.
TEST_F(SiteRequests, AskOnceWithTheTargetsAndTheRobotsNote) {
  registry->set_app_mode(Json::object({{"approval", "ask"}}));
  send("w1", "webtest",
       Json::object({{"tests", Json::array({Json::object({{"target", "http://b.test/"}}),
                                            Json::object({{"target", "http://a.test/"}}), Json::object(),
                                            Json::object({{"target", "http://a.test/"}})})}}));
  send("s1", "analyze_site", Json::object({{"url", site.url() + "/shop"}}));
  // Exactly one event each: the question for the whole request, not one for each of its tests.
  ASSERT_TRUE(test::eventually([&] { return of("w1").size() == 1 && of("s1").size() == 1; }));
  // The count includes repeated and empty entries, while the targets are listed once each in
  // sorted order. An entry without a target shows as "?", which sorts before "h".
  EXPECT_EQ(of("w1")[0]["meta"]["command"].str(), "WEBTEST: 4 test(s) against ?, http://a.test/, http://b.test/");
  EXPECT_EQ(of("s1")[0]["meta"]["command"].str(),
            "ANALYZE SITE (reference only): " + site.url() +
                "/shop\nrobots: robots.txt unreachable — treated as allowed\n⚠ Downloads another site's rendered UI "
                "+ observed API for analysis. Only do this for pages you are authorized to access.")
      << "loopback stays out of reach without local access, robots.txt included";
  EXPECT_TRUE(site.requests().empty());

  // A "modify" decision ends the request just as a rejection does, with the decision's name in the
  // content. Aborting a request that still waits is worded as a rejection but has the status
  // "aborted".
  send("a1", "approval-response", Json::object({{"targetReqId", "w1"}, {"decision", "modify"}}));
  send("a2", "abort", Json::object({{"targetReqId", "s1"}}));
  EXPECT_EQ(final_of("w1")["content"].str(), "User modify: webtest");
  EXPECT_EQ(final_of("s1")["content"].str(), "User reject: analyze_site");
  EXPECT_EQ(final_of("s1")["meta"]["status"].str(), "aborted");
}

// Six entries give five rows, because the 7 is no object and is skipped. "greets" and "calm" pass;
// the entry without steps, "noisy" and "absent" fail, hence 2/5.
TEST_F(SiteRequests, RunsEveryTestInOneSessionAndReportsEachRow) {
  const Json flow = Json::array({Json::object({{"action", "type"}, {"selector", "#who"}, {"text", "Ada"}}),
                                 Json::object({{"action", "click"}, {"selector", "#go"}}),
                                 Json::object({{"action", "evaluate"}, {"script", "out.textContent"}}),
                                 Json::object({{"action", "expect"}, {"selector", "#out"}, {"text", "Hello Ada"}})});
  // Used by both "noisy" and "calm", so `checkErrors` is all that differs between a failure and a
  // pass on the same page.
  const Json heading = Json::array({Json::object({{"action", "expect"}, {"selector", "h1"}})});
  send("wt-000123", "webtest",
       Json::object(
           {{"tests",
             Json::array({
                 Json::object({{"name", "greets"}, {"target", site.url() + "/form"}, {"steps", flow}}),
                 Json::object({{"target", site.url() + "/form"}}),
                 7,
                 Json::object({{"name", "noisy"}, {"target", site.url() + "/noisy"}, {"steps", heading}}),
                 Json::object(
                     {{"name", "calm"}, {"target", site.url() + "/noisy"}, {"steps", heading}, {"checkErrors", false}}),
                 Json::object(
                     {{"name", "absent"},
                      {"target", site.url() + "/form"},
                      {"steps", Json::array({Json::object({{"action", "expect"}, {"selector", "#nothing"}})})}}),
             })}}));
  const Json final = final_of("wt-000123");
  ASSERT_EQ(final["content"].str(), "webtest: 2/5 test(s) passed") << final;
  EXPECT_EQ(final["meta"]["status"].str(), "fail");
  const Json& report = final["meta"]["report"];
  EXPECT_EQ(report[0]["name"].str(), "greets");
  EXPECT_TRUE(report[0]["passed"].as_bool()) << report[0];
  EXPECT_EQ(report[0]["steps"].size(), 5U) << "the navigation to the target comes first";
  // Compared as a whole object: a test that can't start has no steps and no screenshot in its row.
  // It also sends no progress event, so five rows go with four "webtest-progress" events.
  EXPECT_EQ(report[1],
            Json::object(
                {{"name", "test-2"}, {"passed", false}, {"fatal", "test needs 'target' (url) and non-empty 'steps'"}}));
  EXPECT_FALSE(report[2]["passed"].as_bool());
  EXPECT_THAT(report[2]["errors"]["console_errors"][0]["text"].str(), HasSubstr("boom"));
  // These four bytes begin a PNG file, so the path leads to a real picture and not just to a name.
  EXPECT_TRUE(read_bytes(report[2]["screenshot"].str()).starts_with("\x89PNG"));
  EXPECT_TRUE(report[0]["screenshot"].is_null());
  EXPECT_TRUE(report[3]["passed"].as_bool()) << report[3];
  EXPECT_EQ(report[4]["failedAt"], Json(1));
  EXPECT_NE(report[4]["screenshot"], report[2]["screenshot"]) << "each failure keeps its own picture";
  EXPECT_THAT(types("wt-000123"), ElementsAre("approval-decided", "webtest-progress", "webtest-progress",
                                              "webtest-progress", "webtest-progress", "final"));
  // Event 0 is the approval. The text counts the four steps as given, whereas the report has five
  // with the navigation.
  EXPECT_EQ(of("wt-000123")[1]["content"].str(), "running 'greets' (4 step(s))");
  EXPECT_TRUE(test::eventually([&] { return web::browser_sessions().empty(); })) << "the session closes at the end";
}

// Loopback is out of reach by default, so local access is turned on before either request. The
// refused page comes first, while the site's request list is still empty.
TEST_F(SiteRequests, CapturesAnAllowedPageAndRefusesWhatRobotsForbid) {
  foundation::set_runtime_config("web_local_access", true);
  send("s-private", "analyze_site", Json::object({{"url", site.url() + "/private/x"}}));
  EXPECT_EQ(final_of("s-private")["content"].str(),
            "Refusing: DISALLOWED by robots.txt for " + site.url() + "/private/x");
  // The first request the site sees carries the analysis's own agent name, not a browser's.
  EXPECT_EQ(site.requests().at(0).headers.at("user-agent"), "qorvane-analyze");

  send("s-shop", "analyze_site", Json::object({{"url", site.url() + "/shop?x=1"}, {"mobileWidth", 400}}));
  const Json final = final_of("s-shop");
  ASSERT_EQ(final["meta"]["status"].str(), "success") << final;
  EXPECT_EQ(final["content"].str(), "analyzed " + site.url() + "/shop?x=1 — 1 API call(s), 1 first-party asset(s)");
  const Json& report = final["meta"]["report"];
  EXPECT_EQ(report["robots"].str(), "allowed by robots.txt");
  // Only the start is compared, as the script may or may not have changed the title to "Shop 2" by
  // then.
  EXPECT_THAT(report["title"].str(), testing::StartsWith("Shop"));
  EXPECT_THAT(report["tokens"]["colors"].strings(), testing::Contains("rgb(200, 0, 0)"));
  EXPECT_THAT(report["tokens"]["backgrounds"].strings(), ElementsAre("rgb(250, 250, 240)"));
  // The heading that holds only spaces is left out.
  EXPECT_THAT(report["tokens"]["headings"].strings(), ElementsAre("Shop", "Offers"));
  EXPECT_THAT(report["assets"].strings(), ElementsAre(site.url() + "/logo.png"));
  EXPECT_THAT(read_bytes(report["domPath"].str()), HasSubstr("<h1 style=\"color: rgb(200, 0, 0)\">Shop</h1>"));
  const Json api = Json::parse(read_bytes(report["apiPath"].str()));
  EXPECT_EQ(api[0]["url"].str(), site.url() + "/api/items");
  EXPECT_THAT(api[0]["res_body"].str(), HasSubstr("café"));
  for (const char* size : {"desktop", "mobile"}) {
    const std::string path = report["screenshots"][size].str();
    // The path includes the fixture's TMPDIR, so this also shows that the pictures stay in the
    // sandbox.
    EXPECT_THAT(path, HasSubstr(fmt::format("/tmp/analyze-{}-", size)));
    EXPECT_TRUE(read_bytes(path).starts_with("\x89PNG")) << size;
  }
  EXPECT_THAT(types("s-shop"), ElementsAre("approval-decided", "analyze-progress", "analyze-progress", "final"));
  EXPECT_TRUE(test::eventually([&] { return web::browser_sessions().empty(); }));
}

}  // namespace
}  // namespace qorvane::bridge
