#include "net/http.hpp"

#include "base/env.hpp"
#include "base/thread.hpp"
#include "support/loopback_server.hpp"
#include "support/sandbox.hpp"

namespace qorvane::net {
namespace {

using test::LoopbackServer;
using Reply = LoopbackServer::Reply;

LoopbackServer always(Reply reply) { return LoopbackServer(std::vector{std::move(reply)}); }

TEST(Http, SendsTheRequestAsGivenAndReusesTheConnection) {
  const LoopbackServer server = always({.status = 201, .body = "made", .headers = {"X-Answer:  42 "}});
  const HttpRequest request{.method = "PUT",
                            .url = server.url() + "/things?x=1",
                            .headers = {{"X-Ask", "yes"}},
                            .cookies = {{"a", "1"}, {"b", "2"}},
                            .body = std::string(3'000'000, 'x')};
  const HttpResponse response = fetch(request);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.header("x-answer"), "42");
  EXPECT_EQ(response.body, "made");

  fetch({.url = server.url()});
  const auto seen = server.requests();
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "PUT /things?x=1");
  EXPECT_EQ(seen[0].headers.at("cookie"), "a=1; b=2");
  EXPECT_EQ(seen[0].headers.at("x-ask"), "yes");
  EXPECT_EQ(seen[0].body.size(), request.body.size());
  EXPECT_FALSE(seen[1].headers.contains("cookie"));
  EXPECT_EQ(server.connections(), 1);
}

TEST(Http, SendsAFileAsTheBodyAsItReadsIt) {
  const LoopbackServer server = always({.status = 200});
  std::string bytes(3'000'000, 'x');
  bytes[0] = '\0';
  bytes.back() = 'z';
  test::put_file("upload.bin", bytes);
  EXPECT_EQ(fetch({.method = "PUT", .url = server.url() + "/up", .body_file = "upload.bin"}).status, 200);
  const auto seen = server.requests();
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].headers.at("content-length"), "3000000");
  EXPECT_EQ(seen[0].body, bytes);
  EXPECT_THROW(fetch({.method = "PUT", .url = server.url(), .body_file = "missing.bin"}), OsError);
}

TEST(Http, TellsADroppedConnectionFromASilentOneAfterGivingWhatArrived) {
  const LoopbackServer dropping = always({.body = "half", .end = Reply::End::drop});
  const HttpRequest to_dropping{.url = dropping.url()};
  HttpStream dropped(to_dropping);
  EXPECT_EQ(dropped.read(), "half");
  EXPECT_THROW(dropped.read(), ConnectionError);

  const LoopbackServer stalling = always({.body = "half", .end = Reply::End::stall});
  HttpRequest to_stalling{.url = stalling.url()};
  HttpStream stalled(to_stalling);
  EXPECT_EQ(stalled.read(), "half");
  to_stalling.timeout = 20ms;
  EXPECT_THROW(stalled.read(), TimeoutError);

  const LoopbackServer mute = always({.end = Reply::End::mute});
  EXPECT_THROW(fetch({.url = mute.url(), .timeout = 20ms}), TimeoutError);
  const std::string nobody = always({}).url();
  EXPECT_THROW(fetch({.url = nobody}), ConnectionError);
}

TEST(Http, CancellingEndsTheWaitForHeadersAndForTheBody) {
  for (const auto end : {Reply::End::mute, Reply::End::stall}) {
    const LoopbackServer server = always({.end = end});
    const Event cancel;
    const Event done = run_in_background("cancel", [&] {
      test::eventually([&] { return !server.requests().empty(); });
      cancel.set();
    });
    EXPECT_THROW(fetch({.url = server.url(), .timeout = 600s, .cancel = cancel}), Interrupted);
    done.wait();
  }
}

TEST(Http, GoesNowhereButWhereItWasSent) {
  const LoopbackServer server = always({.status = 302, .headers = {"Location: /elsewhere"}});
  EXPECT_EQ(fetch({.url = server.url()}).status, 302);
  EXPECT_THROW(fetch({.url = "file://localhost/etc/passwd"}), ValueError);
  EXPECT_THROW(fetch({.url = server.url(), .headers = {{"X-Token", "a\r\nHost: other"}}}), ValueError);
  EXPECT_EQ(server.requests().size(), 1U);
}

TEST(Http, UsesTheEnvironmentsProxy) {
  const LoopbackServer proxy = always({});
  env::set("HTTP_PROXY", proxy.url());
  fetch({.url = "http://service.example/x"});
  EXPECT_EQ(proxy.requests().at(0).path, "http://service.example/x");
}

}  // namespace
}  // namespace qorvane::net
