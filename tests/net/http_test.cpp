#include "net/http.hpp"

#include <zlib.h>

#include "base/env.hpp"
#include "base/thread.hpp"
#include "support/loopback_server.hpp"
#include "support/sandbox.hpp"

namespace qorvane::net {
namespace {

using test::LoopbackServer;
using Reply = LoopbackServer::Reply;

LoopbackServer always(Reply reply) { return LoopbackServer(std::vector{std::move(reply)}); }

/// Each behaviour holds for both clients.
struct Http : testing::TestWithParam<HttpClient> {
  HttpRequest to(std::string url, Seconds timeout = 30s) const {
    return {.url = std::move(url), .timeout = timeout, .client = GetParam()};
  }
  HttpResponse get(std::string url, Seconds timeout = 30s) const { return fetch(to(std::move(url), timeout)); }
};

INSTANTIATE_TEST_SUITE_P(Clients, Http, testing::Values(HttpClient::lean, HttpClient::broad),
                         [](const auto& info) { return info.param == HttpClient::lean ? "lean" : "broad"; });

TEST_P(Http, SendsTheRequestAsGivenAndReusesTheConnection) {
  const LoopbackServer server = always({.status = 201, .body = "made", .headers = {"X-Answer:  42 "}});
  HttpRequest request = to(server.url() + "/things?x=1");
  request.method = "PUT";
  request.headers = {{"X-Ask", "yes"}};
  request.cookies = {{"a", "1"}, {"b", "2"}};
  request.body = std::string(3'000'000, 'x');
  const HttpResponse response = fetch(request);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.header("x-answer"), "42");
  EXPECT_EQ(response.body, "made");

  HttpRequest plain = to(server.url());
  plain.user_agent = "";
  fetch(plain);
  const auto seen = server.requests();
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "PUT /things?x=1");
  EXPECT_EQ(seen[0].headers.at("cookie"), "a=1; b=2");
  EXPECT_EQ(seen[0].headers.at("x-ask"), "yes");
  EXPECT_EQ(seen[0].headers.at("user-agent"), "qorvane-cli");
  EXPECT_EQ(seen[0].body.size(), request.body.size());
  EXPECT_FALSE(seen[1].headers.contains("cookie"));
  EXPECT_FALSE(seen[1].headers.contains("user-agent"));
  EXPECT_EQ(server.connections(), 1);
}

TEST_P(Http, SendsAFileAsTheBodyAsItReadsIt) {
  const LoopbackServer server = always({.status = 200});
  std::string bytes(3'000'000, 'x');
  bytes[0] = '\0';
  bytes.back() = 'z';
  test::put_file("upload.bin", bytes);
  HttpRequest upload = to(server.url() + "/up");
  upload.method = "PUT";
  upload.body_file = "upload.bin";
  EXPECT_EQ(fetch(upload).status, 200);
  const auto seen = server.requests();
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].headers.at("content-length"), "3000000");
  EXPECT_EQ(seen[0].body, bytes);
  upload.body_file = "missing.bin";
  EXPECT_THROW(fetch(upload), OsError);
}

TEST_P(Http, TellsADroppedConnectionFromASilentOneAfterGivingWhatArrived) {
  const LoopbackServer dropping = always({.body = "half", .end = Reply::End::drop});
  const HttpRequest to_dropping = to(dropping.url());
  HttpStream dropped(to_dropping);
  EXPECT_EQ(dropped.read(), "half");
  EXPECT_THROW(dropped.read(), ConnectionError);

  const LoopbackServer stalling = always({.body = "half", .end = Reply::End::stall});
  HttpRequest to_stalling = to(stalling.url());
  HttpStream stalled(to_stalling);
  EXPECT_EQ(stalled.read(), "half");
  to_stalling.timeout = 20ms;
  EXPECT_THROW(stalled.read(), TimeoutError);

  const LoopbackServer mute = always({.end = Reply::End::mute});
  EXPECT_THROW(get(mute.url(), 20ms), TimeoutError);
  const std::string nobody = always({}).url();
  EXPECT_THROW(get(nobody), ConnectionError);
}

TEST_P(Http, CancellingEndsTheWaitForHeadersAndForTheBody) {
  for (const auto end : {Reply::End::mute, Reply::End::stall}) {
    const LoopbackServer server = always({.end = end});
    const Event cancel;
    const Event done = run_in_background("cancel", [&] {
      test::eventually([&] { return !server.requests().empty(); });
      cancel.set();
    });
    HttpRequest request = to(server.url(), 600s);
    request.cancel = cancel;
    EXPECT_THROW(fetch(request), Interrupted);
    done.wait();
  }
}

TEST_P(Http, GoesNowhereButWhereItWasSent) {
  const LoopbackServer server = always({.status = 302, .headers = {"Location: /elsewhere"}});
  EXPECT_EQ(get(server.url()).status, 302);
  EXPECT_THROW(get("file://localhost/etc/passwd"), ValueError);
  HttpRequest injected = to(server.url());
  injected.headers = {{"X-Token", "a\r\nHost: other"}};
  EXPECT_THROW(fetch(injected), ValueError);
  EXPECT_EQ(server.requests().size(), 1U);
}

/// `text` compressed with zlib's window bits: 16 + 15 for gzip, 15 for zlib's own form, -15 for raw deflate.
std::string compressed(const std::string& text, int window) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST_P(Http, UndoesTheCompressionOfAnAnswer) {
  const std::string text = "data: " + std::string(100'000, 'z') + "\n\n";
  for (const auto& [encoding, window] : {std::pair("gzip", 16 + 15), {"deflate", 15}, {"deflate", -15}}) {
    const LoopbackServer server =
        always({.body = compressed(text, window), .headers = {fmt::format("Content-Encoding: {}", encoding)}});
    EXPECT_EQ(get(server.url()).body, text) << encoding << " " << window;
    EXPECT_THAT(server.requests().at(0).headers.at("accept-encoding"), testing::HasSubstr("gzip")) << encoding;
  }
  const LoopbackServer damaged = always({.body = "not compressed", .headers = {"Content-Encoding: gzip"}});
  EXPECT_THROW(get(damaged.url()), ConnectionError);
}

TEST_P(Http, UsesTheEnvironmentsProxy) {
  const LoopbackServer proxy = always({});
  env::set("HTTP_PROXY", proxy.url());
  get("http://service.example/x");
  EXPECT_EQ(proxy.requests().at(0).path, "http://service.example/x");
}

}  // namespace
}  // namespace qorvane::net
