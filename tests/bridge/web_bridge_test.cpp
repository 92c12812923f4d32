/*
 * Starts a WebBridge on loopback and drives it over HTTP and WebSocket as a page or application
 * would, from login and request kinds to workspace files, commands, tunnels and the live view. A
 * request that needs approval spans several calls: one posts it, polling the updates shows its
 * question, another sends the decision, and further polling finds the final event. LocalExec,
 * EventBuffer and the return target are also tested directly, without a bridge. The backend
 * address and the runtime settings belong to the whole process, so a test that depends on one sets
 * it before its requests.
 */
#include "bridge/web_bridge.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <iterator>
#include <thread>

#include "base/env.hpp"
#include "base/process.hpp"
#include "base/scope.hpp"
#include "base/text.hpp"
#include "bridge/local_exec.hpp"
#include "foundation/runtime_config.hpp"
#include "net/http.hpp"
#include "net/http_server.hpp"
#include "net/websocket_client.hpp"
#include "runtime/tool_registry.hpp"
#include "safety/private_files.hpp"
#include "support/loopback_server.hpp"
#include "support/sandbox.hpp"
#include "support/serving_child.hpp"
#include "web/browser/registry.hpp"
#include "web/tools.hpp"

namespace qorvane::bridge {
namespace {

// The kinds the demo profile may send. Others, such as "term-new", are refused with 403 before
// they reach the registry.
const std::set<std::string> app_kinds{"chat", "exec", "abort", "query", "approval-response", "session-open"};

// Each test has its own bridge and registry, in "ask" mode so that a command waits for a decision.
// No port is given at the start, so tests take it from `bridge.port()`.
class Bridge : public testing::Test {
 protected:
  Bridge() {
    registry->set_app_mode(Json::object({{"approval", "ask"}}));
    const Outcome started = bridge.start(
        {.registry = registry, .token = "secret-token", .agent_id = "local-demo", .profile = {"demo", app_kinds}});
    // EXPECT rather than ASSERT, since ASSERT returns from the function and a constructor does not
    // allow that.
    EXPECT_TRUE(started.ok) << started.message;
  }
  // Once the registry is unregistered, a send is answered with "executor not ready"; the bridge
  // stops after that.
  ~Bridge() override {
    registry->unregister();
    bridge.stop();
  }

  // Adds the bridge's own Host unless the test gives one, because a foreign Host is answered with
  // 421 before anything else. No credentials are added, so tests of the login use this directly.
  net::HttpResponse call(const std::string& method, const std::string& target, net::Fields headers = {},
                         std::string body = {}) {
    if (std::ranges::none_of(headers, [](const auto& field) { return field.first == "Host"; })) {
      headers.emplace_back("Host", fmt::format("127.0.0.1:{}", bridge.port()));
    }
    return net::fetch({.method = method,
                       .url = fmt::format("http://127.0.0.1:{}{}", bridge.port(), target),
                       .headers = std::move(headers),
                       .body = std::move(body),
                       .timeout = 10s,
                       .proxy = ""});
  }
  // A null body sends neither content nor a content type, while an empty object sends "{}" as
  // JSON. The difference matters for routes that check the type.
  net::HttpResponse authed(const std::string& method, const std::string& target, const Json& body = {}) {
    net::Fields headers{{"Authorization", "token secret-token"}};
    if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
    return call(method, target, headers, body.is_null() ? "" : body.compact());
  }
  // Returns the parsed answer whatever its status, so a refusal shows up as an object without a
  // `reqId`.
  Json send(const Json& message) { return Json::parse(authed("POST", "/api/agents/local-demo/send", message).body); }
  /// The buffered events of a request, once one of them has `type`.
  std::vector<Json> events_until(const std::string& req_id, const std::string& type) {
    std::vector<Json> found;
    test::eventually([&] {
      found.clear();
      const Json answer = Json::parse(authed("GET", "/api/agents/local-demo/updates?since=0").body);
      bool seen = false;
      for (const Json& event : answer["events"].items()) {
        if (event["reqId"].str() != req_id) continue;
        found.push_back(event);
        seen = seen || event["type"].str() == type;
      }
      return seen;
    });
    return found;
  }

  std::shared_ptr<AgentRegistry> registry = AgentRegistry::create(nullptr);
  WebBridge bridge;
};

// Walks through the checks one at a time, each request wrong in a single respect: no credentials,
// a foreign host with the right token, the wrong scheme, a token that differs in its last
// character. Then come the requests that must pass.
TEST_F(Bridge, ChecksHostTokenAndContentTypeBeforeAnything) {
  const net::HttpResponse bare = call("GET", "/api/agents");
  EXPECT_EQ(bare.status, 403);
  EXPECT_EQ(Json::parse(bare.body)["error"].str(), "authentication required");
  EXPECT_EQ(call("GET", "/api/agents?token=secret-token", {{"Host", "evil"}}).status, 421);
  EXPECT_EQ(call("GET", "/api/agents", {{"Authorization", "Bearer secret-token"}}).status, 403);
  EXPECT_EQ(call("GET", "/api/agents", {{"Authorization", "token secret-tokeX"}}).status, 403);

  // The token in the address logs in once, and the answer hands out a cookie to be used from then
  // on.
  const net::HttpResponse first = call("GET", "/api/agents?token=secret-token");
  EXPECT_EQ(first.status, 200);
  const std::string cookie = first.header("set-cookie");
  EXPECT_THAT(cookie,
              testing::MatchesRegex(
                  "qorvane_ombrel_token=[A-Za-z0-9_-]{43}; Path=/; SameSite=Strict; HttpOnly; Max-Age=31536000"));
  EXPECT_EQ(call("GET", "/api/agents", {{"Cookie", "qorvane_ombrel_token=secret-token"}}).status, 403)
      << "the token is no cookie";
  // Only "name=value" goes back, without the attributes after the first semicolon, and it has to
  // be found behind another site's cookie. An answer to a request that already has the cookie sets
  // no new one.
  const net::HttpResponse later =
      call("GET", "/api/agents", {{"Cookie", "a=b; " + cookie.substr(0, cookie.find(';'))}});
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.header("set-cookie"), "");
  const Json agent = Json::parse(later.body)[0];
  EXPECT_EQ(agent["id"].str(), "local-demo");
  EXPECT_EQ(agent["app"].str(), "demo");
  // The host may also be "localhost" with the bridge's port, and blanks behind the token are
  // ignored.
  EXPECT_EQ(call("GET", "/api/agents",
                 {{"Host", fmt::format("localhost:{}", bridge.port())}, {"Authorization", "token secret-token  "}})
                .status,
            200);

  // A page of another site can post text/plain without a preflight, so a right token alone is not
  // enough for a body of that type.
  const net::Fields text{{"Authorization", "token secret-token"}, {"Content-Type", "text/plain"}};
  EXPECT_EQ(call("POST", "/api/agents/local-demo/send", text, "{}").status, 415);
  // "same-site" covers other ports of the same host too, so it is refused like a request from
  // elsewhere.
  const net::Fields cross{{"Authorization", "token secret-token"}, {"Sec-Fetch-Site", "same-site"}};
  EXPECT_EQ(Json::parse(call("POST", "/api/agents/local-demo/send", cross, "{}").body)["error"].str(),
            "cross-site request refused");
  const net::Fields foreign{{"Authorization", "token secret-token"}, {"Origin", "http://evil.example"}};
  EXPECT_EQ(call("POST", "/api/agents/local-demo/send", foreign, "{}").status, 403);

  // No folder of page files was given at the start, so an unknown GET reports that with 503, an
  // unknown POST is 404, and a wrong method on a known path is 405.
  const net::HttpResponse unknown = authed("GET", "/x");
  EXPECT_EQ(unknown.status, 503);
  EXPECT_EQ(Json::parse(unknown.body)["error"].str(), "dist directory not configured");
  EXPECT_EQ(authed("POST", "/x", Json::object()).status, 404);
  EXPECT_EQ(authed("PUT", "/api/agents").status, 405);
  EXPECT_EQ(call("OPTIONS", "/api/agents").status, 204) << "a preflight carries no credentials";
}

TEST_F(Bridge, RunsAnExecBehindTheSendersApproval) {
  // The answer comes as soon as the request is taken, long before the command may run.
  const Json accepted = send(
      Json::object({{"kind", "exec"}, {"reqId", "r1"}, {"payload", Json::object({{"command", "echo a; exit 3"}})}}));
  EXPECT_EQ(accepted, Json::object({{"ok", true}, {"reqId", "r1"}}));
  EXPECT_EQ(events_until("r1", "needs-approval").back()["meta"]["targetReqId"].str(), "r1");

  // The decision is a request with an id of its own, c1, and names r1 as its target. Its own
  // events therefore stay out of the list for r1.
  send(Json::object({{"kind", "approval-response"},
                     {"reqId", "c1"},
                     {"payload", Json::object({{"targetReqId", "r1"}, {"decision", "approve"}})}}));
  const std::vector<Json> events = events_until("r1", "final");
  Strings types;
  for (const Json& event : events) types.push_back(event["type"].str());
  EXPECT_THAT(types, testing::ElementsAre("needs-approval", "cmd-start", "stdout", "cmd-end", "final"));
  // A command that exits with anything but zero ends as "fail", with its code in the content.
  EXPECT_EQ(events.back()["meta"]["status"].str(), "fail");
  EXPECT_EQ(events.back()["content"].str(), "exit=3");
  EXPECT_GT(events.back()["seq"].as_int(), events.front()["seq"].as_int());

  // `since` is exclusive: asking with 2 starts at event 3.
  const Json answer = Json::parse(authed("GET", "/api/agents/local-demo/updates?since=2").body);
  EXPECT_EQ(answer["events"][0]["seq"].as_int(), 3);
  EXPECT_EQ(authed("GET", "/api/agents/other/updates").status, 404);
}

TEST_F(Bridge, RefusesWhatTheApplicationMayNotSendAndWhatDoesNotFit) {
  const net::HttpResponse refused = authed("POST", "/api/agents/local-demo/send", Json::object({{"kind", "term-new"}}));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Json::parse(refused.body)["error"].str(), "kind 'term-new' is not available to applications");
  EXPECT_EQ(authed("POST", "/api/agents/nobody/send", Json::object()).status, 404);

  // In "ask" mode these 24 requests all stay open at their approval and so fill the runtime. The
  // next exec gets 429.
  for (int i = 0; i < 24; ++i) {
    send(Json::object(
        {{"kind", "exec"}, {"reqId", fmt::format("w{}", i)}, {"payload", Json::object({{"command", "true"}})}}));
  }
  const net::HttpResponse busy =
      authed("POST", "/api/agents/local-demo/send",
             Json::object({{"kind", "exec"}, {"payload", Json::object({{"command", "true"}})}}));
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(Json::parse(busy.body)["error"].str(), "local runtime is busy");

  ASSERT_EQ(events_until("w0", "needs-approval").size(), 1U);
  // An abort is still taken at the limit, or a full queue could not be cleared. It gives no id, so
  // the bridge makes one that starts with "local-".
  const Json aborted = send(Json::object({{"kind", "abort"}, {"payload", Json::object({{"targetReqId", "w0"}})}}));
  EXPECT_TRUE(aborted["reqId"].str().starts_with("local-"));
  EXPECT_EQ(events_until(aborted["reqId"].str(), "final").back()["content"].str(), "pending approval for w0 rejected");
  const Json other = send(Json::object({{"kind", "query"}, {"payload", Json::object({{"what", "cwd"}})}}));
  EXPECT_NE(other["reqId"], aborted["reqId"]) << "generated ids are distinct";

  // A query of blanks counts as none.
  EXPECT_EQ(Json::parse(authed("POST", "/api/search", Json::object({{"query", " "}})).body)["error"].str(),
            "a query is required");
  EXPECT_EQ(Json::parse(authed("POST", "/api/fetch", Json::object()).body)["error"].str(), "a URL is required");
  EXPECT_EQ(authed("POST", "/api/fetch", Json::object({{"url", "http://127.0.0.1:1/"}})).status, 502)
      << "the machine's own addresses are not fetched for a page";

  // The bridge keeps running without its registry and answers that nothing can carry the request
  // out.
  registry->unregister();
  EXPECT_EQ(Json::parse(authed("POST", "/api/agents/local-demo/send", Json::object()).body)["error"].str(),
            "executor not ready");
}

TEST_F(Bridge, FetchesAPageOfThisMachineOnlyWhenTheUserAllowsLocalAccess) {
  // A server of this machine that is none of the program's own doors, which no fetch reaches.
  const test::LoopbackServer site(
      {{.body = "<title>Here</title><p>Served on this machine.</p>", .headers = {"Content-Type: text/html"}}});
  // The same body is posted before and after the setting changes, so the setting alone decides,
  // and it takes effect without a restart of the bridge.
  const Json asked = Json::object({{"url", site.url() + "/"}});
  EXPECT_EQ(authed("POST", "/api/fetch", asked).status, 502);
  foundation::set_runtime_config("web_local_access", true);
  const net::HttpResponse fetched = authed("POST", "/api/fetch", asked);
  ASSERT_EQ(fetched.status, 200) << fetched.body;
  EXPECT_THAT(Json::parse(fetched.body)["text"].str(), testing::HasSubstr("Served on this machine."));
}

TEST_F(Bridge, ServesWorkspaceFilesInsideTheRootAndTheRules) {
  const auto write = [&](const std::string& path, const std::string& content) {
    return authed("POST", "/api/local-fs/write", Json::object({{"path", path}, {"content", content}}));
  };
  // The path goes into the address unchanged, so a test can pass it already percent-encoded.
  const auto read = [&](const std::string& path) { return authed("GET", "/api/local-fs/read?path=" + path); };
  EXPECT_EQ(write("notes.txt", "one").status, 200);
  // 3 << 20 is 3145728 bytes.
  EXPECT_EQ(write("large.txt", std::string(3 << 20, 'x')).status, 200) << "a body above a megabyte is read";
  EXPECT_EQ(std::filesystem::file_size(test::sandbox() / "project/large.txt"), 3U << 20);
  EXPECT_EQ(Json::parse(read("notes.txt").body)["contentBase64"].str(), "b25l");
  // A write outside the root is told why. A read outside is answered as if the file did not exist,
  // which reveals nothing about it.
  EXPECT_EQ(Json::parse(write("../escape.txt", "x").body)["error"].str(), "path outside local workspace root");
  EXPECT_EQ(authed("GET", "/api/local-fs/read?path=/etc/hostname").status, 404) << "outside reads as absent";

  // The file was last written through the bridge and now differs on disk, so writing over it would
  // lose the other change. The answer is 409.
  test::put_file("notes.txt", "changed on disk");
  const net::HttpResponse blocked = write("notes.txt", "two");
  EXPECT_EQ(blocked.status, 409);
  EXPECT_THAT(Json::parse(blocked.body)["error"].str(), testing::StartsWith("Blocked by cross-writer coordination: "));

  // "sub/.." names the root itself once resolved, so comparing the path as typed would not catch
  // it.
  EXPECT_EQ(Json::parse(authed("POST", "/api/local-fs/delete", Json::object({{"path", "sub/.."}})).body)["error"].str(),
            "cannot delete the workspace root");
  safety::private_files::set_rule(test::put_file("secret.txt", "key"), {.hidden = true, .no_read = true});
  EXPECT_EQ(read("secret.txt").status, 403);
  // The encoded blank at the end makes this a different name as text. The rule still has to hold,
  // as it must for the way through "sub/.." below.
  EXPECT_EQ(read("secret.txt%20").status, 403) << "the path as it is opened is checked too";
  EXPECT_EQ(read("sub/..%2Fsecret.txt").status, 403);

  // A link without a target has to be listed like any other entry.
  std::filesystem::create_symlink("missing-target", "dangling");
  const net::HttpResponse listed = authed("GET", "/api/local-fs/list?path=");
  ASSERT_EQ(listed.status, 200) << listed.body;
  Strings names;
  const Json entries = Json::parse(listed.body)["entries"];
  for (const Json& entry : entries.items()) names.push_back(entry["name"].str());
  EXPECT_THAT(names, testing::IsSupersetOf({"notes.txt", "dangling"}));
  // A hidden file is missing from the listing, not shown as locked.
  EXPECT_THAT(names, testing::Not(testing::Contains("secret.txt")));

  // Deletes the link itself; that its target does not exist is no obstacle. The check below asks
  // for the link and not for what it points to.
  EXPECT_EQ(authed("POST", "/api/local-fs/delete", Json::object({{"path", "dangling"}})).status, 200);
  EXPECT_FALSE(is_link(test::sandbox() / "project/dangling"));
}

/// The frames of one `/api/local-exec` run.
std::vector<Json> frames_of(const std::string& body) {
  std::vector<Json> frames;
  for (const std::string& line : split_lines(body)) {
    if (line.starts_with("data: ")) frames.push_back(Json::parse(line.substr(6)));
  }
  return frames;
}

// First a command that waits for its approval and fails with exit 3, then one whose output is too
// long, and last a folder outside the workspace.
TEST_F(Bridge, RunsAPageCommandAfterItsApprovalAndCapsItsOutput) {
  std::optional<net::HttpResponse> streamed;
  // The request stays open until the command has ended, so it needs a thread of its own while this
  // one sends the approval.
  std::thread page([&] {
    streamed = authed("POST", "/api/local-exec", Json::object({{"reqId", "x1"}, {"cmd", "echo é; exit 3"}}));
  });
  const auto answer = [&](const std::string& decision) {
    return authed("POST", "/api/local-exec/approval", Json::object({{"reqId", "x1"}, {"decision", decision}}));
  };
  // Repeated until it is accepted, because the approval may arrive before the other thread's
  // request is known; until then it is refused.
  ASSERT_TRUE(test::eventually([&] { return answer("approve").status == 200; }));
  // `streamed` is written by the thread and may be read only after the join.
  page.join();
  const std::vector<Json> frames = frames_of(streamed->body);
  ASSERT_GE(frames.size(), 4U) << streamed->body;
  EXPECT_EQ(frames[0]["t"].str(), "approval");
  EXPECT_EQ(frames[1]["t"].str(), "start");
  // The letter takes two bytes in UTF-8 and must arrive whole.
  EXPECT_EQ(frames[2]["data"].str(), "é\n");
  EXPECT_EQ(frames.back(), Json::object({{"t", "final"}, {"status", "fail"}, {"exitCode", 3}}));
  EXPECT_EQ(answer("approve").status, 404) << "it has ended";

  // From here on commands run without a question, so no second thread is needed.
  registry->set_app_mode(Json::object({{"approval", "auto"}}));
  const net::HttpResponse big = authed(
      "POST", "/api/local-exec", Json::object({{"reqId", "x2"}, {"cmd", "head -c 300000 /dev/zero | tr '\\0' a"}}));
  std::string output;
  int marks = 0;
  // Adds up the output frames and counts the truncation mark apart, so the sum can be compared
  // with the limit exactly. The command writes 300000 letters; the rest is cut, one mark is sent,
  // and the command still ends as a success.
  for (const Json& frame : frames_of(big.body)) {
    if (frame["t"].str() != "out") continue;
    if (frame["data"].str() == "\n…[output truncated]…\n") {
      ++marks;
    } else {
      output += frame["data"].str();
    }
  }
  EXPECT_EQ(output.size(), max_exec_output);
  EXPECT_EQ(marks, 1);
  EXPECT_EQ(frames_of(big.body).back()["status"].str(), "success");
  // A folder above the root is refused within the stream, as the error of the last frame, not by
  // an HTTP status.
  EXPECT_EQ(
      frames_of(authed("POST", "/api/local-exec", Json::object({{"reqId", "x3"}, {"cmd", "pwd"}, {"cwd", ".."}})).body)
          .back()["error"]
          .str(),
      "invalid cwd: ..");
}

/// A response stream that notes, as each command's final frame is written, how many commands still count.
class CountingStream : public net::ResponseStream {
 public:
  // Keeps references: the command runner and the list must outlive the stream. Several streams
  // write into the same list, one entry for each final frame.
  CountingStream(const LocalExec& exec, std::vector<int>& counts) : exec_(exec), counts_(counts) {}
  // Looks for the frame's text in what is written, so the count is taken at the very moment the
  // page would get it. Returning true tells the writer that the stream is still open.
  bool write(std::string_view chunk) override {
    if (contains(chunk, R"("t":"final")")) counts_.push_back(exec_.running());
    return true;
  }

 private:
  const LocalExec& exec_;
  std::vector<int>& counts_;
};

// A page that reads the final frame may at once send the next command under the same id. If the
// slot were freed after the frame, that command could be refused.
TEST(LocalExec, ACommandsSlotIsFreeBeforeThePageReadsItsEnd) {
  LocalExec exec;
  std::vector<int> counts;
  // Accepts any folder and answers with the sandbox, so the commands are not stopped at this
  // check.
  const Containment here = [](const std::string&) { return std::optional<Path>(test::sandbox()); };
  // One id for three runs in a row, each of which can start only if the one before has given it
  // back. They cover a success, a failure and a command with output.
  for (const std::string command : {"true", "exit 4", "echo a"}) {
    EventWriter writer(std::make_unique<CountingStream>(exec, counts));
    exec.run(Json::object({{"reqId", "same"}, {"cmd", command}}), writer, here, "local-demo", true);
  }
  // With `false` the command waits for an approval and `run` blocks, so it gets its own thread.
  // The loop above is finished, and the list is read only after the join, so the two threads don't
  // touch it at the same time.
  std::thread refused([&] {
    EventWriter writer(std::make_unique<CountingStream>(exec, counts));
    exec.run(Json::object({{"reqId", "held"}, {"cmd", "true"}}), writer, here, "local-demo", false);
  });
  // A command that waits for its approval already takes a slot.
  ASSERT_TRUE(test::eventually([&] { return exec.running() == 1; }));
  EXPECT_TRUE(exec.respond_approval("held", "reject"));
  refused.join();
  // Four zeros: three runs and the rejected one, whose stream also closes with a final frame.
  EXPECT_EQ(counts, (std::vector<int>{0, 0, 0, 0})) << "the id and the slot are taken back before the final frame";
}

/// A page server in a process of its own, as the user's are, that shows in its answer what reached it and
/// answers with cookies and CORS headers of its own. `as` runs it under another account.
class PageServer {
 public:
  // With an empty `as` the server runs under the account of the test.
  explicit PageServer(Strings as = {}) : child_(options(std::move(as))) {}
  uint16_t port() const { return child_.port(); }

 private:
  // Static, as it is called while `child_` is still being built.
  static SpawnOptions options(Strings as) {
    // The body lists the path and four headers, joined by "|", with an empty place for each header
    // that did not arrive. The status 201 lets a test see that it is passed on, "/bare" leaves out
    // the content type, and two of the four cookies use names of the bridge.
    static constexpr std::string_view handlers = R"(
    def do_GET(self):
        seen = [self.headers.get(name) or "" for name in ("Cookie", "Authorization", "Referer", "If-None-Match")]
        body = "|".join([self.path] + seen).encode()
        self.send_response(201)
        if not self.path.startswith("/bare"):
            self.send_header("Content-Type", "text/plain")
        for cookie in ("a=1", "b=2", "qorvane_ombrel_token=theirs; Path=/", "qorvane_ombrel_token_80=theirs"):
            self.send_header("Set-Cookie", cookie)
        self.send_header("Content-Encoding", "identity")
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
)";
    // The command that changes the account comes first and takes the server's own command line as
    // its arguments.
    Strings argv = std::move(as);
    std::ranges::move(test::python_page_server(handlers), std::back_inserter(argv));
    // The child is killed when the test process dies, so a crashed test leaves no server behind.
    return {.argv = argv, .cwd = "/", .death_signal = SIGKILL};
  }
  test::ServingChild child_;
};

TEST_F(Bridge, TunnelsToALocalServerWithoutTheBridgesCredentials) {
  // Runs as a separate process because a server inside the test process would count as one of the
  // program's own and be refused.
  const PageServer target;
  ASSERT_NE(target.port(), 0);
  // The port is the first segment after the prefix, and what follows is the path that the target
  // sees.
  const std::string tunnel = fmt::format("/api/local-proxy/{}", target.port());
  // The token is sent in the query, in two cookies and in the Referer, and each copy has to be
  // taken out while its neighbours `x=1`, `theirs=yes` and `a=b` go through.
  const net::HttpResponse tunnelled =
      call("GET", tunnel + "/echo?token=secret-token&x=1",
           {{"Cookie", "qorvane_ombrel_token=secret-token; theirs=yes; qorvane_ombrel_token_1234=secret-token"},
            {"Referer", fmt::format("http://127.0.0.1:{}/api/local-runtime?token=secret-token&a=b", bridge.port())},
            {"If-None-Match", "\"v1\""},
            {"If-Modified-Since", "Tue, 29 Dec 2026 10:00:00 GMT"}});
  EXPECT_EQ(tunnelled.status, 201);
  // Read as path, Cookie, Authorization, Referer and If-None-Match: the third and the last are
  // empty.
  EXPECT_EQ(tunnelled.body,
            fmt::format("/echo?x=1|theirs=yes||http://127.0.0.1:{}/api/local-runtime?a=b|", bridge.port()))
      << "neither the token, its cookies, its header nor a cached copy's marks go along";
  Strings cookies;
  for (const auto& [name, value] : tunnelled.headers) {
    if (name == "set-cookie") cookies.push_back(value);
    EXPECT_FALSE(name.starts_with("access-control-")) << name << ": tunnel answers open the bridge to no site";
  }
  EXPECT_EQ(cookies, (Strings{"a=1", "b=2"})) << "the page's own cookies pass; none of the bridge's names";
  // The target sends no such header; the bridge adds it, so that only its own pages can frame the
  // tunnelled one.
  EXPECT_EQ(tunnelled.header("content-security-policy"), "frame-ancestors 'self'");
  EXPECT_EQ(tunnelled.header("content-encoding"), "identity");
  EXPECT_EQ(tunnelled.header("content-type"), "text/plain");
  const net::HttpResponse bare = authed("GET", tunnel + "/bare");
  EXPECT_FALSE(std::ranges::any_of(bare.headers, [](const auto& header) { return header.first == "content-type"; }))
      << "a type the target did not send is not made up";
  EXPECT_EQ(authed("GET", "/api/local-proxy/x/").status, 400);
  // Both are numbers but no usable ports, so the refusal differs from the 400 for "x".
  for (const char* port : {"0", "99999"}) {
    const net::HttpResponse bad = authed("GET", fmt::format("/api/local-proxy/{}/", port));
    EXPECT_EQ(bad.status, 502);
    EXPECT_EQ(Json::parse(bad.body)["error"].str(), "bad port");
  }
  // Without credentials the tunnel is closed like the other routes, even though the target itself
  // asks for none.
  EXPECT_EQ(call("GET", tunnel + "/").status, 403);
}

TEST_F(Bridge, TunnelsToNoServerOfAnotherAccountAndToNoneOfTheProgramsOwn) {
  // Checks the status here and returns the message, so that each caller compares only the reason.
  const auto refusal = [&](uint16_t port) {
    const net::HttpResponse answer = authed("GET", fmt::format("/api/local-proxy/{}/", port));
    EXPECT_EQ(answer.status, 403) << port;
    return Json::parse(answer.body)["error"].str();
  };
  // The bridge itself, and a server of this process (as every other door of the program is).
  EXPECT_THAT(refusal(bridge.port()), testing::HasSubstr("one of this program's own ports"));
  // The bridge and this server belong to the same process, so this one stands for any further port
  // that the program opens.
  net::HttpServer door;
  door.fallback([](net::Exchange& exchange) { exchange.respond({.body = "secret"}); });
  EXPECT_THAT(refusal(door.start()), testing::HasSubstr("one of this program's own ports"));
  // Only root can start a process under another account, and setpriv has to be installed.
  // Elsewhere this part is passed over and the rest of the test still counts.
  if (::getuid() == 0 && which("setpriv")) {
    const PageServer stranger({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    ASSERT_NE(stranger.port(), 0);
    EXPECT_THAT(refusal(stranger.port()), testing::HasSubstr("not a server of this account"));
  }
}

/// The values of the cookies that a login sets.
Strings login_cookies(const net::HttpResponse& login) {
  Strings cookies;
  for (const auto& [name, value] : login.headers) {
    if (name == "set-cookie") cookies.push_back(value.substr(0, value.find(';')));
  }
  return cookies;
}

TEST_F(Bridge, ARunsCookiesAdmitNothingOnceTheBridgeStartsAgainOnItsPort) {
  // Another account may serve on the port while the bridge is down, and a browser sends it the cookies.
  const Strings before = login_cookies(call("GET", "/api/agents?token=secret-token"));
  ASSERT_EQ(before.size(), 2U);
  // Read before the stop, so that the second start can ask for the very same port.
  const uint16_t port = bridge.port();
  bridge.stop();
  // Port, token and agent are as before, so any difference in what is admitted comes from the new
  // run alone.
  const Outcome again = bridge.start({.registry = registry,
                                      .port = port,
                                      .token = "secret-token",
                                      .agent_id = "local-demo",
                                      .profile = {"demo", app_kinds}});
  ASSERT_TRUE(again.ok) << again.message;
  for (const std::string& cookie : before) {
    EXPECT_EQ(call("GET", "/api/agents", {{"Cookie", cookie}}).status, 403) << cookie;
  }
  const Strings after = login_cookies(call("GET", "/api/agents?token=secret-token"));
  ASSERT_EQ(after.size(), 2U);
  EXPECT_NE(after, before) << "the login URL still opens it, with cookies of this run";
  // The cookie that carries the port in its name is enough without the shared one.
  EXPECT_EQ(call("GET", "/api/agents", {{"Cookie", after[1]}}).status, 200);
}

TEST_F(Bridge, ASecondLoginKeepsTheFirstAndTheLesserDoorsHold) {
  const Strings cookies = login_cookies(call("GET", "/api/agents?token=secret-token"));
  ASSERT_EQ(cookies.size(), 2U);
  // Both cookies carry the same secret and differ only in the name, so the second can be built
  // from the first.
  const std::string secret = cookies[0].substr(cookies[0].find('=') + 1);
  // For port 4000, say, the name would be "qorvane_ombrel_token_4000".
  const std::string own = fmt::format("qorvane_ombrel_token_{}={}", bridge.port(), secret);
  EXPECT_EQ(cookies, (Strings{"qorvane_ombrel_token=" + secret, own}));
  // Another application's login on another port overwrote the shared name; this port's cookie still admits.
  EXPECT_EQ(call("GET", "/api/agents", {{"Cookie", "qorvane_ombrel_token=another-token; " + own}}).status, 200);
  EXPECT_EQ(call("GET", "/api/agents", {{"Cookie", "qorvane_ombrel_token=another-token"}}).status, 403);
  // The right secret under another port's name is refused.
  EXPECT_EQ(call("GET", "/api/agents", {{"Cookie", "qorvane_ombrel_token_1=" + secret}}).status, 403)
      << "only this port's name";

  // A body sent in chunks is refused, not read as none; a POST without a body still reads as {}.
  const net::HttpResponse chunked = call(
      "POST", "/api/local-fs/mkdir",
      {{"Authorization", "token secret-token"}, {"Transfer-Encoding", "chunked"}, {"Content-Type", "application/json"}},
      "");
  // 411 asks for a length, which a chunked body does not state.
  EXPECT_EQ(chunked.status, 411);
  const net::Fields json_type{{"Authorization", "token secret-token"}, {"Content-Type", "application/json"}};
  // This message can only come after the body was read as an object, so an empty body was
  // accepted.
  EXPECT_EQ(Json::parse(call("POST", "/api/local-exec/abort", json_type, "").body)["error"].str(), "no such request");
  // A file's path that ends in "/" makes no file.
  const net::HttpResponse slash =
      authed("POST", "/api/local-fs/write", Json::object({{"path", "sub/"}, {"content", "x"}}));
  EXPECT_EQ(slash.status, 400);
  // The refusal also leaves no folder behind.
  EXPECT_FALSE(std::filesystem::exists("sub"));
  // A nested instance names its own terminal.
  EXPECT_TRUE(Json::parse(authed("GET", "/api/agents").body)[0]["terminal"].is_null());
  // Only now does the agent's entry have a terminal; before, the field was null.
  registry->set_instance(1, "term-x", "term0");
  const Json terminal = Json::parse(authed("GET", "/api/agents").body)[0]["terminal"];
  EXPECT_EQ(terminal["name"].str(), "term-x");
  EXPECT_EQ(terminal["command"].str(), "qorvane-cli");
  EXPECT_EQ(terminal["createdBy"].str(), "term0");
}

// First a backend that can't be reached, then one that streams. The balance has a fixed answer to
// fall back on, while a chat has none and reports the error.
TEST_F(Bridge, PassesTheGatewaysChatStreamOnAndFallsBackWhenItIsAway) {
  env::set("QORVANE_BACKEND", "http://127.0.0.1:1");  // nobody listens there
  EXPECT_EQ(authed("GET", "/api/balance").body, R"({"balance":0,"subscription":null})");
  EXPECT_THAT(Json::parse(authed("POST", "/api/chat", Json::object()).body)["error"].str(),
              testing::StartsWith("backend unreachable: "));

  net::HttpServer gateway;
  // Echoes the posted body as one event and adds a closing one, so both directions can be checked
  // from the answer. It accepts up to 1 << 20 bytes, and a body that could not be read becomes an
  // empty event.
  gateway.route("POST", "/api/chat/stream", [](net::Exchange& exchange) {
    const auto body = exchange.read_body(1 << 20);
    const auto out = exchange.stream(200, "text/event-stream");
    out->write("data: " + body.value_or("") + "\n\n");
    out->write("data: [DONE]\n\n");
  });
  // The bridge is already running, so it has to look up the address for each request rather than
  // once at the start.
  env::set("QORVANE_BACKEND", fmt::format("http://127.0.0.1:{}", gateway.start()));
  const net::HttpResponse streamed = authed("POST", "/api/chat/stream", Json::object({{"message", "hi"}}));
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.header("content-type"), "text/event-stream");
  // The first line without "data: " is the body as the gateway received it.
  EXPECT_EQ(Json::parse(split_lines(streamed.body)[0].substr(6)), Json::object({{"message", "hi"}}));
  // The blank lines that separate events have to arrive unchanged, or a reader would run the two
  // events together.
  EXPECT_TRUE(streamed.body.ends_with("\n\ndata: [DONE]\n\n"));
  gateway.stop();
}

// With room for three, x and y get the numbers 1 and 2. Three more events become 3, 4 and 5 and
// push the first two out, so a reader that asks from 0 starts at 3. `seq` reports the newest
// number even when there are no events to return, and 0 for an agent without any.
TEST(EventBuffer, NumbersEventsPerAgentAndKeepsTheNewest) {
  EventBuffer buffer(3);
  buffer.append("a", {Json::object({{"type", "x"}}), Json::object({{"type", "y"}})});
  EXPECT_EQ(buffer.get_since("a", 1).events.size(), 1U);
  EXPECT_EQ(buffer.get_since("a", 1).events[0]["seq"].as_int(), 2);
  EXPECT_EQ(buffer.get_since("a", 2).seq, 2U);
  EXPECT_TRUE(buffer.get_since("a", 2).events.empty());
  EXPECT_EQ(buffer.get_since("b", 0).seq, 0U);
  buffer.append("a", {Json::object(), Json::object(), Json::object()});
  const EventBuffer::Since kept = buffer.get_since("a", 0);
  ASSERT_EQ(kept.events.size(), 3U);
  EXPECT_EQ(kept.events[0]["seq"].as_int(), 3) << "the oldest fell out; numbers stay";
  EXPECT_EQ(kept.seq, 5U);
}

TEST(ReturnTarget, StaysOnTheBridge) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/work", "/work"},
      {"", "/"},
      {"//evil.example/x", "/"},
      {"https://evil.example/", "/"},
      {"http://localhost:4000/a", "http://localhost:4000/a"},
      {"http://127.0.0.1:4000/", "http://127.0.0.1:4000/"},
      {"http://localhost:4001/", "/"},
      {"/\\evil.example", "/"},
      {"/a\r\nSet-Cookie: x=1", "/"},
      {"javascript:alert(1)", "/"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(local_return_target(given, 4000), expected) << given;
}

// The upgrade is checked before the session: without it the answer is 400, with it and no session
// 503.
TEST_F(Bridge, RefusesTheLiveViewWithoutAnUpgradeOrAnOpenSession) {
  // The sessions belong to the process, so one left open by an earlier test would change the
  // second answer.
  web::close_all_browser_sessions();
  // A complete handshake, so that the missing session is the only thing left to refuse.
  const net::Fields upgrade{{"Authorization", "token secret-token"},
                            {"Upgrade", "websocket"},
                            {"Connection", "Upgrade"},
                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                            {"Sec-WebSocket-Version", "13"}};
  const net::HttpResponse plain = authed("GET", "/api/vnc");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(Json::parse(plain.body)["error"].str(), "expected a WebSocket upgrade");
  const net::HttpResponse none = call("GET", "/api/vnc?session=nobody", upgrade);
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(Json::parse(none.body)["error"].str(), "no browser session is open");
  EXPECT_EQ(Json::parse(authed("GET", "/api/local-runtime").body)["surfaces"]["screen"].str(), "/api/vnc");
}

// Opens a browser session, connects a viewer to it through the bridge and follows the start of the
// RFB protocol: the server names its version, the viewer answers, the server goes on.
TEST_F(Bridge, RelaysTheBrowsersLiveViewBothWays) {
  web::register_web_tools();
  foundation::set_runtime_config("browser_auto_snapshot", false);
  runtime::ToolCtx ctx{.agent_id = "primary", .session_id = "session"};
  // The name given here is what the viewer's address asks for with `session=live`.
  const Json opened =
      runtime::get_registry().invoke("browser.open", Json::object({{"url", "about:blank"}, {"name", "live"}}), ctx);
  ASSERT_TRUE(opened["ok"].as_bool()) << opened;
  // Closes the session even when an ASSERT below leaves the test early.
  ScopeExit closing([] { web::close_all_browser_sessions(); });

  // The mutex and the buffer are declared before the viewer, whose callback uses them, and so are
  // destroyed after it.
  std::mutex mutex;
  std::string received;
  const auto viewer = net::WebSocketClient::connect(
      fmt::format("ws://127.0.0.1:{}/api/vnc?session=live&token=secret-token", bridge.port()), 10s,
      [&](std::string bytes) {
        const std::lock_guard lock(mutex);
        received += bytes;
      });
  // A version message is 12 bytes long, and the bytes may come in several pieces, so the test
  // waits for the count and not for one call.
  ASSERT_TRUE(test::eventually([&] {
    const std::lock_guard lock(mutex);
    return received.size() >= 12;
  }));
  {
    const std::lock_guard lock(mutex);
    EXPECT_THAT(received.substr(0, 12), testing::MatchesRegex("RFB 003\\.00[0-9]\n"));
    // Emptied before the viewer answers, so whatever arrives next is new and not the rest of the
    // greeting.
    received.clear();
  }
  // The viewer's answer reaches the server, which goes on to offer its security types.
  viewer->send("RFB 003.008\n");
  EXPECT_TRUE(test::eventually([&] {
    const std::lock_guard lock(mutex);
    return !received.empty();
  }));
  viewer->close();
}

}  // namespace
}  // namespace qorvane::bridge
