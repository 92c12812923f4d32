#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/env.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "foundation/runtime_config.hpp"
#include "net/http_server.hpp"
#include "runtime/tool_registry.hpp"
#include "support/loopback_server.hpp"
#include "support/sandbox.hpp"
#include "web/browser/registry.hpp"
#include "web/browser/stack.hpp"
#include "web/tools.hpp"

namespace qorvane::web {
namespace {

using test::LoopbackServer;
using testing::HasSubstr;
using Reply = LoopbackServer::Reply;

constexpr const char* form_page = R"(<!doctype html><title>Form</title>
<h1>Sign up</h1>
<input id="who" name="who" placeholder="Your name">
<button id="go" onclick="document.getElementById('out').textContent = 'Hello ' + document.getElementById('who').value">Greet</button>
<p id="out"></p>
<a href="/away">Leave</a>)";

/// The pages of the site that the tests drive.
Reply site_reply(const LoopbackServer::Request& request) {
  if (request.path == "/metadata") return Reply{.status = 302, .headers = {"Location: http://169.254.169.254/"}};
  if (request.path == "/favicon.ico") return Reply{.status = 404};
  if (request.path == "/app") {
    return Reply{.body =
                     "<title>App</title><noscript>Turn on scripts</noscript><div id=root></div><script>"
                     "document.getElementById('root').innerHTML = '<p>' + 'drawn by script '.repeat(20);"
                     "</script>",
                 .headers = {"Content-Type: text/html"}};
  }
  if (request.path == "/vite") {
    return Reply{.body = "<title>Vite App</title><div id=app></div><script type=module src=/main.js></script>",
                 .headers = {"Content-Type: text/html"}};
  }
  if (request.path == "/main.js") {
    return Reply{.body = "document.getElementById('app').innerHTML = '<h1>Dashboard</h1><p>Sales are up</p>';",
                 .headers = {"Content-Type: text/javascript"}};
  }
  if (request.path == "/spin") {
    // The page says that it is there before it spins; from that call on, its script holds the page's thread.
    return Reply{.body =
                     "<title>Spin</title><p>spinning</p><script>const told = new XMLHttpRequest(); "
                     "told.open('GET', '/spinning', false); told.send(); while (true) {}</script>",
                 .headers = {"Content-Type: text/html"}};
  }
  if (request.path == "/parts") {
    return Reply{.body = R"(<title>Parts</title><p id=out>none</p><div id=host></div><iframe src=/inner></iframe>
<script>
const root = document.getElementById('host').attachShadow({mode: 'open'});
root.innerHTML = '<p>SHADOW-TEXT</p><button>Shadow button</button>';
root.querySelector('button').onclick = () => { document.getElementById('out').textContent = 'shadow pressed'; };
</script>)",
                 .headers = {"Content-Type: text/html"}};
  }
  if (request.path == "/inner") {
    return Reply{.body = R"(<p>FRAME-TEXT</p><input id=f placeholder="Frame field"><div id=deep></div><script>
const root = document.getElementById('deep').attachShadow({mode: 'open'});
root.innerHTML = '<select><option value=a>Alpha</option><option value=b>Beta</option></select>';
root.querySelector('select').onchange = e => { parent.document.getElementById('out').textContent = 'chose ' + e.target.value; };
document.getElementById('f').oninput = e => { parent.document.getElementById('out').textContent = 'typed ' + e.target.value; };
</script>)",
                 .headers = {"Content-Type: text/html"}};
  }
  if (request.path == "/opener") {
    return Reply{.body =
                     "<title>Opener</title><a id=away target=_blank href=/form>Away</a>"
                     "<button id=pop onclick=\"setTimeout(() => window.open('/vite'), 100)\">Pop</button>",
                 .headers = {"Content-Type: text/html"}};
  }
  if (request.path.starts_with("/foreign?src=")) {
    return Reply{.body = "<title>Foreign</title><p>TOP-TEXT</p><iframe src=\"" + request.path.substr(13) +
                         "\" style=\"margin: 40px; border: 7px solid\" width=600 height=300></iframe>",
                 .headers = {"Content-Type: text/html"}};
  }
  if (request.path.starts_with("/nest?n=")) {  // a frame of the origin named, which nests one of this origin again
    const auto [count, origin] = split_once(request.path.substr(8), "&o=");
    const int64_t left = parse_int(count).value_or(0);
    const std::string own = "http://" + request.headers.at("host");
    std::string body = fmt::format("<p>LEVEL-{}</p>", left);
    if (left > 0) body += fmt::format("<iframe src=\"{}/nest?n={}&o={}\"></iframe>", origin, left - 1, own);
    return Reply{.body = body, .headers = {"Content-Type: text/html"}};
  }
  if (request.path.starts_with("/many?src=")) {
    std::string body = "<title>Many</title>";
    for (int i = 0; i < 40; ++i) body += fmt::format("<iframe src=\"{}?{}\"></iframe>", request.path.substr(10), i);
    return Reply{.body = body, .headers = {"Content-Type: text/html"}};
  }
  if (request.path == "/widget") {
    return Reply{.body = R"(<p>WIDGET-TEXT</p><input id=w placeholder="Widget field">
<button onclick="document.getElementById('said').textContent = 'pressed ' + document.getElementById('w').value">Widget button</button><p id=said></p>)",
                 .headers = {"Content-Type: text/html"}};
  }
  if (request.path == "/clear")
    return Reply{.status = 302, .headers = {"Location: /guarded", "Set-Cookie: cleared=1; Path=/"}};
  if (request.path == "/guarded") {  // a check that only a cookie set by the person passes
    const auto cookie = request.headers.find("cookie");
    if (cookie == request.headers.end() || !contains(cookie->second, "cleared=1")) {
      return Reply{.body =
                       "<title>Just a moment...</title><p>Verify you are human.</p>"
                       "<a id=pass href=/clear>I am</a>",
                   .headers = {"Content-Type: text/html"}};
    }
    return Reply{.body = "<title>Guarded</title><p>" + std::string(300, 'g') + " the guarded text</p>",
                 .headers = {"Content-Type: text/html"}};
  }
  return Reply{.body = form_page, .headers = {"Content-Type: text/html"}};
}

class Browser : public testing::Test {
 protected:
  Browser() : site(site_reply) {
    register_web_tools();
    foundation::set_runtime_config("web_local_access", true);
    foundation::set_runtime_config("browser_action_delay_min", 0);
    foundation::set_runtime_config("browser_action_delay_max", 0);
    foundation::set_runtime_config("browser_auto_snapshot", false);
    foundation::set_runtime_config("fetch_wayback", false);  // the archive is not on this machine
  }
  ~Browser() override { close_all_browser_sessions(); }

  Json call(const std::string& name, const Json& args = Json::object()) {
    return runtime::get_registry().invoke(name, args, ctx);
  }
  bool site_saw(std::string_view path) const {
    return std::ranges::any_of(site.requests(), [&](const auto& request) { return request.path == path; });
  }

  /// Opens the page, whose frames hold the widget at `widget`, reads its snapshot once the widget has come, and types
  /// and clicks there by the snapshot's refs. The snapshot's text, for what else a test looks for in it.
  std::string drive_widget(const std::string& url, const std::string& widget) {
    EXPECT_TRUE(call("browser.open", Json::object({{"url", url}, {"name", "w"}}))["ok"].as_bool());
    std::string text;
    EXPECT_TRUE(test::eventually([&] {
      text = call("browser.snapshot")["result"].str();
      return contains(text, "WIDGET-TEXT");
    })) << text;
    EXPECT_THAT(text, HasSubstr("[1] input[text] \"Widget field\" (in frame " + widget + ")"));
    EXPECT_THAT(text, HasSubstr("[2] button \"Widget button\" (in frame " + widget + ")"));
    EXPECT_THAT(text, HasSubstr("Text in frame " + widget + ":\nWIDGET-TEXT"));
    EXPECT_TRUE(call("browser.type", Json::object({{"ref", 1}, {"text", "Ada"}}))["ok"].as_bool());
    EXPECT_TRUE(call("browser.click", Json::object({{"ref", 2}}))["ok"].as_bool());
    // A frame of another process takes the click in its own time.
    std::string clicked;
    EXPECT_TRUE(test::eventually([&] {
      clicked = call("browser.snapshot")["result"].str();
      return testing::Value(clicked, testing::ContainsRegex("WIDGET-TEXT[^[]*pressed Ada"));
    })) << clicked;
    return text;
  }

  /// Every browser started from now on is this shell script.
  static void browsers_start_as(std::string_view script) {
    const Path bin = test::sandbox() / "slowbin";
    test::put_file(bin / "chromium", fmt::format("#!/bin/sh\n{}\n", script));
    fs::permissions(bin / "chromium", fs::perms::owner_all);
    env::set("PATH", bin.native() + ":" + env::get("PATH"));
  }

  LoopbackServer site;
  runtime::ToolCtx ctx{.deps = approving(), .agent_id = "primary", .session_id = "session"};

  /// A user who answers yes to every question, as scripts on the page always ask.
  static runtime::DepsPtr approving() {
    auto deps = std::make_shared<runtime::LoopDeps>();
    deps->request_command_approval = [](const std::string&, const std::string&) { return true; };
    return deps;
  }
};

TEST_F(Browser, DrivesAPageByRefsAndReportsAFailedFlowWithAScreenshot) {
  const Json opened = call("browser.open", Json::object({{"url", site.url() + "/form"}, {"name", "t"}}));
  ASSERT_TRUE(opened["ok"].as_bool()) << opened;
  EXPECT_EQ(opened["title"].str(), "Form");
  EXPECT_THAT(opened["cdp_endpoint"].str(), testing::StartsWith("http://127.0.0.1:"));
  EXPECT_GT(opened["vnc_port"].as_int(), 0);

  const Json snapshot = call("browser.snapshot");
  const std::string text = snapshot["result"].str();
  EXPECT_THAT(text, HasSubstr("[1] input[text] \"Your name\" name=who"));
  EXPECT_THAT(text, HasSubstr("[2] button \"Greet\""));
  EXPECT_THAT(text, HasSubstr("[3] link \"Leave\" -> /away"));
  EXPECT_THAT(text, HasSubstr("Sign up"));

  EXPECT_TRUE(call("browser.type", Json::object({{"ref", 1}, {"text", "Ada"}}))["ok"].as_bool());
  EXPECT_TRUE(call("browser.click", Json::object({{"ref", "2"}}))["ok"].as_bool());
  const Json greeted = call("browser.expect", Json::object({{"selector", "#out"}, {"text", "Hello Ada"}}));
  EXPECT_TRUE(greeted["pass"].as_bool()) << greeted;

  const Json shot = call("browser.screenshot", Json::object({{"full_page", true}}));
  ASSERT_TRUE(shot["ok"].as_bool()) << shot;
  EXPECT_TRUE(read_bytes(shot["path"].str()).starts_with("\x89PNG\r\n\x1a\n"));

  const Json steps = Json::parse(R"([
    {"action": "type", "selector": "#who", "text": "Bob"},
    {"action": "click", "selector": "#go"},
    {"action": "expect", "selector": "#out", "text": "Hello Alice"},
    {"action": "click", "selector": "#go"}])");
  const Json flow = call("browser.test_flow", Json::object({{"steps", steps}}));
  ASSERT_TRUE(flow["ok"].as_bool()) << flow;
  EXPECT_FALSE(flow["pass"].as_bool());
  EXPECT_EQ(flow["failed_at"], Json(2));
  EXPECT_EQ(flow["steps"].size(), 3u);
  EXPECT_THAT(flow["steps"][2]["detail"].str(), HasSubstr("Hello Bob"));
  EXPECT_TRUE(read_bytes(flow["screenshot"].str()).starts_with("\x89PNG"));

  EXPECT_TRUE(call("browser.close", Json::object({{"name", "t"}}))["ok"].as_bool());
  EXPECT_FALSE(call("browser.snapshot")["ok"].as_bool());
}

TEST_F(Browser, AScreenPortThatAnotherHoldsOnLoopbackFailsTheStart) {
  if (!live_view_available()) GTEST_SKIP() << "no virtual display or VNC server here";
  // Another process listens on 127.0.0.1 at the port the screen server is given, where the front connects.
  const Fd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(held.get(), 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(held.get(), reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  try {
    const BrowserStack stack(StackOptions{.screen_port = port});
    ADD_FAILURE() << "the stack started, reporting screen port " << stack.rfb_port() << " of another process";
  } catch (const BrowserError& error) {
    EXPECT_THAT(error.what(), HasSubstr(fmt::format("could not listen on 127.0.0.1 (port {}:", port)));
  }
}

TEST_F(Browser, AScreenServerThatLosesItsPortIsStartedAgainAndOneThatAlwaysDoesFailsTheOpen) {
  if (!live_view_available()) GTEST_SKIP() << "no virtual display or VNC server here";
  const std::string real = which("x11vnc")->native();
  const Path bin = test::sandbox() / "failbin";
  const Path failures = test::sandbox() / "failures";
  env::set("PATH", bin.native() + ":" + env::get("PATH"));
  // The server fails as it does on a port that another process took after we chose it, `times` times.
  for (const int times : {1, 3}) {
    SCOPED_TRACE(times);
    test::put_file(failures, "");
    test::put_file(bin / "x11vnc", fmt::format("#!/bin/sh\n"
                                               "if [ $(wc -c < {0}) -lt {1} ]; then\n"
                                               "  printf x >> {0}\n"
                                               "  echo 'Error: could not obtain listening port.' >&2; exit 1\n"
                                               "fi\n"
                                               "exec {2} \"$@\"\n",
                                               failures.native(), times, real));
    fs::permissions(bin / "x11vnc", fs::perms::owner_all);
    const Json opened = call("browser.open", Json::object({{"url", site.url() + "/form"}, {"name", "s"}}));
    if (times < 3) {
      ASSERT_TRUE(opened["ok"].as_bool()) << opened;
      EXPECT_GT(opened["vnc_port"].as_int(), 0);
      close_all_browser_sessions();
    } else {
      EXPECT_FALSE(opened["ok"].as_bool()) << opened;
      EXPECT_THAT(opened["error"].str(), HasSubstr("could not listen on 127.0.0.1 (port "));
      EXPECT_THAT(opened["error"].str(), HasSubstr(": could not obtain listening port)"));
      EXPECT_TRUE(browser_sessions().empty());
    }
  }
}

TEST_F(Browser, TheAddressRuleHoldsForRedirectsAndThePolicyForScripts) {
  ASSERT_TRUE(call("browser.open", Json::object({{"url", "about:blank"}}))["ok"].as_bool());
  const Json redirected = call("browser.navigate", Json::object({{"url", site.url() + "/metadata"}}));
  EXPECT_FALSE(redirected["ok"].as_bool());
  EXPECT_THAT(redirected["error"].str(), HasSubstr("metadata address"));

  foundation::set_runtime_config("web_local_access", false);
  const Json local = call("browser.navigate", Json::object({{"url", site.url() + "/form"}}));
  EXPECT_THAT(local["error"].str(), HasSubstr("loopback"));
  EXPECT_TRUE(
      call("browser.navigate", Json::object({{"url", site.url() + "/form"}, {"allow_local", true}}))["ok"].as_bool());

  EXPECT_EQ(call("browser.evaluate", Json::object({{"script", "1 + 2"}}))["value"], Json(3));
  // A pop-up is a target of its own; it waits for the gate and is then let go.
  call("browser.evaluate", Json::object({{"script", "window.open('/popup'); 1"}}));
  EXPECT_TRUE(test::eventually([&] { return site_saw("/popup"); }));
  const Json stealing = call("browser.evaluate", Json::object({{"script", "document.cookie"}}));
  EXPECT_EQ(stealing["status"].str(), "policy_denied");
}

TEST_F(Browser, NoPageAndNoFetchReachesADoorOfTheProgram) {
  // With local access a page reaches this machine's servers through the browser's gate, which runs as this account,
  // so a door of the program would take it for the account. Here a server of the program's, and the fronts of the
  // browser's debugging port and of its screen.
  std::atomic<int> knocked = 0;
  net::HttpServer server;
  server.fallback([&](net::Exchange& exchange) {
    ++knocked;
    exchange.respond({.body = "secret"});
  });
  const uint16_t server_port = server.start();
  const Json opened = call("browser.open", Json::object({{"url", "about:blank"}, {"name", "d"}}));
  ASSERT_TRUE(opened["ok"].as_bool()) << opened;
  const Strings doors = {fmt::format("http://127.0.0.1:{}", server_port), opened["cdp_endpoint"].str(),
                         fmt::format("http://127.0.0.1:{}", opened["vnc_port"].as_int())};
  for (const std::string& door : doors) {
    for (const char* tool : {"browser.navigate", "web.fetch"}) {
      const Json refused = call(tool, Json::object({{"url", door + "/json/version"}}));
      EXPECT_THAT(refused["error"].str(),
                  HasSubstr("is one of this program's own, which no page and no fetch may reach"))
          << tool << " " << refused;
    }
  }

  // What a page's own script reaches, by a request and by a WebSocket (which the gate alone judges, and which the
  // screen server would take for a viewer); the site it came from is reached.
  Json targets = Json::array({site.url()});
  for (const std::string& door : doors) targets.push_back(door);
  const std::string script = R"(
(async () => {
  const seen = [];
  for (const url of )" + targets.dump() +
                             R"() {
    const fetched = await fetch(url + '/json/version', {mode: 'no-cors'}).then(() => 'reached', () => 'refused');
    const opened = await new Promise(done => {
      const socket = new WebSocket(url.replace('http', 'ws') + '/');
      socket.onopen = () => done('open');
      socket.onerror = () => done('refused');
    });
    seen.push(fetched + '/' + opened);
  }
  document.getElementById('out').textContent = 'SEEN ' + seen.join(', ');
})();)";
  const LoopbackServer page([&](const LoopbackServer::Request&) {
    return Reply{.body = "<p id=out>waiting</p><script>" + script + "</script>",
                 .headers = {"Content-Type: text/html"}};
  });
  ASSERT_TRUE(call("browser.navigate", Json::object({{"url", page.url() + "/"}}))["ok"].as_bool());
  std::string text;
  EXPECT_TRUE(test::eventually([&] {
    text = call("browser.snapshot")["result"].str();
    return contains(text, "SEEN");
  })) << text;
  EXPECT_THAT(text, HasSubstr("SEEN reached/refused, refused/refused, refused/refused, refused/refused"));
  EXPECT_EQ(knocked, 0);
}

TEST_F(Browser, FetchRendersAPageThatOnlyItsScriptsFill) {
  const Json fetched = call("web.fetch", Json::object({{"url", site.url() + "/app"}}));
  ASSERT_TRUE(fetched["ok"].as_bool()) << fetched;
  EXPECT_EQ(fetched["transport"].str(), "browser");
  EXPECT_EQ(fetched["title"].str(), "App");
  EXPECT_THAT(fetched["result"].str(), HasSubstr("drawn by script drawn by script"));
}

TEST_F(Browser, ASnapshotReachesShadowRootsAndFramesAndItsRefsThere) {
  ASSERT_TRUE(call("browser.open", Json::object({{"url", site.url() + "/parts"}}))["ok"].as_bool());
  ASSERT_TRUE(call("browser.wait_for", Json::object({{"selector", "#f"}}))["ok"].as_bool());
  const std::string text = call("browser.snapshot")["result"].str();
  EXPECT_THAT(text, HasSubstr("[1] button \"Shadow button\" (in the shadow root of <div>)"));
  EXPECT_THAT(text, HasSubstr("[2] input[text] \"Frame field\" (in frame " + site.url() + "/inner)"));
  EXPECT_THAT(text,
              HasSubstr("[3] select \"\" value=\"a\" (in the shadow root of <div>, frame " + site.url() + "/inner)"));
  EXPECT_THAT(text, HasSubstr("Text:\nnone\nText in the shadow root of <div>:\nSHADOW-TEXT\nShadow button\n"));
  EXPECT_THAT(text, HasSubstr("Text in frame " + site.url() + "/inner:\nFRAME-TEXT"));
  EXPECT_EQ(count_of(text, "SHADOW-TEXT"), 1u);

  const auto out = [&] {
    return call("browser.query", Json::object({{"selector", "#out"}}))["items"][0]["text"].str();
  };
  EXPECT_TRUE(call("browser.click", Json::object({{"ref", 1}}))["ok"].as_bool());
  EXPECT_EQ(out(), "shadow pressed");
  EXPECT_TRUE(call("browser.type", Json::object({{"ref", 2}, {"text", "Ada"}}))["ok"].as_bool());
  EXPECT_EQ(out(), "typed Ada");
  EXPECT_TRUE(call("browser.select", Json::object({{"ref", 3}, {"value", "b"}}))["ok"].as_bool());
  EXPECT_EQ(out(), "chose b");
}

TEST_F(Browser, AFrameOfAnotherOriginIsReadAndDrivenByItsRefs) {
  // Another site runs in a process of its own; another port of the same site in the page's.
  const LoopbackServer other(site_reply);
  for (const std::string& widget :
       {"http://localhost" + site.url().substr(site.url().rfind(':')) + "/widget", other.url() + "/widget"}) {
    SCOPED_TRACE(widget);
    const std::string text = drive_widget(site.url() + "/foreign?src=" + widget, widget);
    EXPECT_THAT(text, HasSubstr("Text:\nTOP-TEXT\nText in frame " + widget + ":\nWIDGET-TEXT"));
  }
}

TEST_F(Browser, FramesOfOtherOriginsAreReadAndDrivenAtAnyDepth) {
  // Each case nests a frame of another origin in a frame of another origin: each in a process of its own (another
  // site inside another site), all in the page's (other ports of one site), and the inner one in the middle one's.
  const LoopbackServer middle(site_reply);
  const LoopbackServer inner(site_reply);
  const auto port = [](const LoopbackServer& server) { return server.url().substr(server.url().rfind(':')); };
  const std::pair<std::string, std::string> cases[] = {
      {"http://localhost" + port(middle), inner.url()},
      {middle.url(), inner.url()},
      {"http://localhost" + port(middle), "http://localhost" + port(inner)},
  };
  for (const auto& [outer, nested] : cases) {
    const std::string widget = nested + "/widget";
    const std::string frame = outer + "/foreign?src=" + widget;
    SCOPED_TRACE(frame);
    const std::string text = drive_widget(site.url() + "/foreign?src=" + frame, widget);
    EXPECT_THAT(text, HasSubstr("Text in frame " + frame + ":\nTOP-TEXT"));
    EXPECT_THAT(text, testing::Not(HasSubstr("which the snapshot does not read")));
  }
}

TEST_F(Browser, APageThatNestsFramesWithoutEndHoldsNoSnapshot) {
  // Frames of two origins in turn, deeper than a snapshot reads, and more frames than it reads.
  const LoopbackServer other(site_reply);
  const std::pair<std::string, std::string> pages[] = {
      {site.url() + "/nest?n=12&o=" + other.url(), "LEVEL-4"},
      {site.url() + "/many?src=" + other.url() + "/form", "Sign up"},
  };
  for (const auto& [url, deepest] : pages) {
    SCOPED_TRACE(url);
    ASSERT_TRUE(call("browser.open", Json::object({{"url", "about:blank"}, {"name", "h"}}))["ok"].as_bool());
    // Once every frame has loaded, those past the bounds are named as not read.
    const Json loaded =
        call("browser.navigate", Json::object({{"url", url}, {"wait_until", "load"}, {"timeout", 120}}));
    ASSERT_TRUE(loaded["ok"].as_bool()) << loaded;
    const auto started = std::chrono::steady_clock::now();
    const std::string text = call("browser.snapshot", Json::object({{"max_chars", 10000000}}))["result"].str();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
    EXPECT_THAT(text, HasSubstr("not read: a snapshot reads at most 32, 8 deep"));
    EXPECT_THAT(text, HasSubstr("another site's page, which the snapshot does not read"));
    EXPECT_THAT(text, HasSubstr(deepest));
    EXPECT_LE(count_of(text, "Text in frame "), 32u);
  }
}

TEST_F(Browser, ATabThePageOpensBecomesTheSessionsPageUntilItCloses) {
  ASSERT_TRUE(call("browser.open", Json::object({{"url", site.url() + "/opener"}}))["ok"].as_bool());
  const Json clicked = call("browser.click", Json::object({{"selector", "#away"}}));
  EXPECT_THAT(clicked["result"].str(), HasSubstr("A new tab opened: " + site.url() + "/form."));
  EXPECT_EQ(call("browser.get_url")["result"].str(), site.url() + "/form");
  EXPECT_TRUE(call("browser.type", Json::object({{"selector", "#who"}, {"text", "Ada"}}))["ok"].as_bool());

  const Json closed = call("browser.close");
  EXPECT_THAT(closed["result"].str(), HasSubstr("is back at " + site.url() + "/opener"));
  EXPECT_EQ(call("browser.get_url")["result"].str(), site.url() + "/opener");

  // A pop-up that a script opens later, and that the page closes again.
  EXPECT_TRUE(call("browser.click", Json::object({{"selector", "#pop"}}))["ok"].as_bool());
  EXPECT_TRUE(test::eventually([&] { return call("browser.get_url")["result"].str() == site.url() + "/vite"; }));
  EXPECT_TRUE(test::eventually(
      [&] { return call("browser.snapshot")["result"].str().find("Dashboard") != std::string::npos; }));
  // The call that closes the page is answered, or ends with the page: never once the browser's time has run out.
  const Json closing = call("browser.evaluate", Json::object({{"script", "window.close(); 1"}}));
  EXPECT_THAT(closing.dump(), testing::Not(HasSubstr("in time")));
  EXPECT_TRUE(test::eventually([&] { return call("browser.get_url")["result"].str() == site.url() + "/opener"; }));
  EXPECT_THAT(call("browser.snapshot")["result"].str(), HasSubstr("[1] link \"Away\""));
}

TEST_F(Browser, TheInterruptStopsEveryBrowserToolOnASpinningPage) {
  ASSERT_TRUE(call("browser.open", Json::object({{"url", "about:blank"}}))["ok"].as_bool());
  const Json calls[] = {
      Json::object({{"tool", "browser.navigate"}, {"url", site.url() + "/spin"}, {"timeout", 60}}),
      Json::object({{"tool", "browser.snapshot"}}),
      Json::object({{"tool", "browser.wait_for"}, {"selector", "#never"}, {"timeout", 60}}),
      Json::object({{"tool", "browser.click"}, {"selector", "#never"}, {"timeout", 60}}),
      Json::object({{"tool", "browser.screenshot"}}),
  };
  for (Json args : calls) {
    const std::string tool = args.take("tool").str();
    ctx.interrupt_event.clear();
    // Pressed a while after the page began to spin: on a busy machine the page may come long after the call began.
    std::optional<std::chrono::steady_clock::time_point> pressed;
    std::thread pressing([&] {
      if (!test::eventually([&] { return site_saw("/spinning"); })) return;
      std::this_thread::sleep_for(500ms);
      pressed = std::chrono::steady_clock::now();
      ctx.interrupt_event.set();
    });
    try {
      const Json result = call(tool, args);
      ADD_FAILURE() << tool << " was not interrupted: " << result.dump();
    } catch (const Interrupted&) {
    }
    pressing.join();
    ASSERT_TRUE(pressed) << tool << ": the page never began to spin";
    EXPECT_LT(std::chrono::steady_clock::now() - *pressed, 1500ms) << tool;
  }
}

TEST_F(Browser, TheInterruptEndsABrowserThatIsStillStarting) {
  // A browser that never opens its debugging port holds the start until its time runs out.
  const Path pid_file = test::sandbox() / "chromium.pid";
  browsers_start_as(fmt::format("echo $$ > {}\nexec sleep 600", pid_file.native()));
  foundation::set_runtime_config("fetch_render", "always");
  const Json calls[] = {
      Json::object({{"tool", "browser.open"}, {"url", site.url() + "/form"}}),
      Json::object({{"tool", "web.fetch"}, {"url", site.url() + "/form"}, {"timeout", 60}}),
  };
  for (Json args : calls) {
    const std::string tool = args.take("tool").str();
    remove_file(pid_file);
    ctx.interrupt_event.clear();
    std::optional<std::chrono::steady_clock::time_point> pressed;
    std::thread pressing([&] {
      if (test::eventually([&] { return is_file(pid_file) && !read_bytes(pid_file).empty(); })) {
        pressed = std::chrono::steady_clock::now();
        ctx.interrupt_event.set();
      }
    });
    EXPECT_THROW(call(tool, args), Interrupted) << tool;
    pressing.join();
    ASSERT_TRUE(pressed) << tool << " never started the browser";
    EXPECT_LT(std::chrono::steady_clock::now() - *pressed, 2s) << tool;
    const pid_t browser = pid_t(parse_int(trim(read_bytes(pid_file))).value_or(0));
    EXPECT_TRUE(test::eventually([&] { return ::kill(browser, 0) != 0; }))
        << tool << ": the browser outlived its start";
    EXPECT_TRUE(browser_sessions().empty()) << tool;
  }
}

TEST_F(Browser, FetchRendersAnApplicationsShellInAutoMode) {
  const Json fetched = call("web.fetch", Json::object({{"url", site.url() + "/vite"}}));
  ASSERT_TRUE(fetched["ok"].as_bool()) << fetched;
  EXPECT_EQ(fetched["transport"].str(), "browser");
  EXPECT_THAT(fetched["result"].str(), HasSubstr("Dashboard"));
  EXPECT_TRUE(browser_sessions().empty());
}

TEST_F(Browser, AChallengeWaitsWithinTheTimeoutAndTheSessionKeptForThePersonStaysTheirs) {
  // The time given is the page's: a browser that takes longer than that to start still has the page read, and
  // the check is waited for within it. A wait of its own past the time would last ten seconds after the load,
  // and its settling half a second before that.
  using Clock = std::chrono::steady_clock;
  Locked<std::optional<Clock::time_point>> browser_asked;
  const LoopbackServer guarded([&](const LoopbackServer::Request& request) {
    if (request.path == "/guarded" && !contains(request.headers.at("user-agent"), "qorvane-cli")) {
      auto asked = browser_asked.lock();
      if (!*asked) *asked = Clock::now();
    }
    return site_reply(request);
  });
  const std::string path = env::get("PATH");
  const Path pid_file = test::sandbox() / "chromium.pid";
  browsers_start_as(
      fmt::format("echo $$ > {}\nsleep 6\nexec {} \"$@\"", pid_file.native(), which("chromium")->native()));
  // The page's time ends where the browser does; what the close does after (reaping it, removing its profile)
  // takes seconds of its own on a busy machine.
  std::optional<Clock::time_point> browser_ended;
  std::thread watching([&] {
    if (!test::eventually([&] { return is_file(pid_file) && !read_bytes(pid_file).empty(); })) return;
    const auto browser = pid_t(parse_int(trim(read_bytes(pid_file))).value_or(0));
    const Fd ends(int(::syscall(SYS_pidfd_open, browser, 0)));
    pollfd ended{.fd = ends.get(), .events = POLLIN};
    if (ends && ::poll(&ended, 1, 60'000) == 1) browser_ended = Clock::now();  // a browser never ended fails
  });
  foundation::set_runtime_config("fetch_unlock", false);
  const Json gave_up = call("web.fetch", Json::object({{"url", guarded.url() + "/guarded"}, {"timeout", 5}}));
  watching.join();
  env::set("PATH", path);
  EXPECT_FALSE(gave_up["ok"].as_bool());
  EXPECT_THAT(gave_up["error"].str(),
              HasSubstr("browser: the page waits on a check that only a person can pass, and no "
                        "browser was left open for it (fetch_unlock is off)"));
  const auto asked = browser_asked.get();
  ASSERT_TRUE(asked && browser_ended);
  EXPECT_LT(*browser_ended - *asked, 10s);  // the time given, and the browser's end
  EXPECT_TRUE(browser_sessions().empty());  // nobody was to clear it: the browser went

  foundation::set_runtime_config("fetch_unlock", true);
  const Json asked_person = call("web.fetch", Json::object({{"url", site.url() + "/guarded"}, {"timeout", 8}}));
  EXPECT_TRUE(asked_person["unlock_pending"].as_bool()) << asked_person;
  EXPECT_THAT(asked_person["error"].str(), HasSubstr("live view of browser session 'fetch'"));
  const SessionPtr kept = get_browser_session("fetch");
  ASSERT_TRUE(kept && kept->needs_attention);

  // Another page is read by a browser of its own, and the person's page stays where it was.
  const Json other = call("web.fetch", Json::object({{"url", site.url() + "/vite"}}));
  EXPECT_EQ(other["transport"].str(), "browser");
  ASSERT_EQ(get_browser_session("fetch"), kept);
  const Json still = call("browser.get_url", Json::object({{"session", "fetch"}}));
  EXPECT_EQ(still["result"].str(), site.url() + "/guarded");

  // The person clears the check there; the repeat reads through that session, which then goes.
  ASSERT_TRUE(call("browser.click", Json::object({{"session", "fetch"}, {"selector", "#pass"}}))["ok"].as_bool());
  ASSERT_TRUE(test::eventually([&] {
    return std::ranges::any_of(site.requests(), [](const auto& request) {
      return request.path == "/guarded" && request.headers.contains("cookie");
    });
  }));
  const Json read = call("web.fetch", Json::object({{"url", site.url() + "/guarded"}}));
  ASSERT_TRUE(read["ok"].as_bool()) << read;
  EXPECT_THAT(read["result"].str(), HasSubstr("the guarded text"));
  EXPECT_TRUE(browser_sessions().empty());
}

TEST_F(Browser, TheInterruptStopsARenderedFetchOfASpinningPageAndClosesItsBrowser) {
  foundation::set_runtime_config("fetch_render", "always");
  std::thread pressing([this] {
    test::eventually([&] { return site_saw("/spinning"); });  // in the page's endless script
    ctx.interrupt_event.set();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(call("web.fetch", Json::object({{"url", site.url() + "/spin"}, {"timeout", 60}})), Interrupted);
  pressing.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_TRUE(browser_sessions().empty());
}

}  // namespace
}  // namespace qorvane::web
