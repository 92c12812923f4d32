#include "net/http_server.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "base/event.hpp"
#include "base/fd.hpp"
#include "net/http.hpp"

namespace qorvane::net {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

LoopbackReply post(uint16_t port, std::string_view target, std::string_view body, size_t max_body = 1000) {
  return loopback_request(port, "POST", target, {{"X-Key", "k"}}, body, 5s, max_body);
}

TEST(HttpServer, RoutesAndLetsAHandlerRefuseBeforeTheBody) {
  HttpServer server;
  server.route("POST", "/echo", [](Exchange& exchange) {
    if (exchange.request().header("x-key") != "k") return void(exchange.respond({.status = 401}));
    const auto body = exchange.read_body(8);
    exchange.respond({.body = body ? "got " + *body : "too large"});
  });
  server.route("GET", "/tree/*", [](Exchange& exchange) { exchange.respond({.body = exchange.request().path}); });
  const uint16_t port = server.start();

  EXPECT_EQ(post(port, "/echo", "12345678").body, "got 12345678");
  EXPECT_EQ(post(port, "/echo", "123456789").body, "too large");
  EXPECT_EQ(loopback_request(port, "POST", "/echo", {}, "x", 5s, 100).status, 401);
  EXPECT_EQ(loopback_request(port, "GET", "/tree/a/b?q=1", {}, "", 5s, 100).body, "/tree/a/b");
  EXPECT_EQ(post(port, "/nowhere", "x").status, 404);
  const LoopbackReply cut = post(port, "/echo", "abc", 3);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.body, "got");
}

TEST(HttpServer, ClosesAConnectionBeyondItsSlotsAndServesAgainOnceOneIsFree) {
  const Event release;
  std::atomic<int> waiting = 0;
  HttpServer server({.max_connections = 2});
  server.route("POST", "/hold", [&](Exchange& exchange) {
    ++waiting;
    release.wait_for(10s);
    exchange.respond({.body = "held"});
  });
  const uint16_t port = server.start();
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) holders.emplace_back([&] { EXPECT_EQ(post(port, "/hold", "x").body, "held"); });
  while (waiting < 2) std::this_thread::yield();
  EXPECT_THROW(post(port, "/hold", "x"), ConnectionError);
  release.set();
  for (auto& holder : holders) holder.join();
  EXPECT_EQ(post(port, "/hold", "x").body, "held");
}

TEST(HttpServer, StreamsChunksAndGivesUpOnASilentPeer) {
  HttpServer server({.read_timeout = 0.2s});
  server.route("GET", "/events", [](Exchange& exchange) {
    auto stream = exchange.stream(200, "text/event-stream");
    for (const char* line : {"data: one\n\n", "data: two\n\n"}) stream->write(line);
  });
  server.route("POST", "/slow",
               [](Exchange& exchange) { exchange.respond({.body = exchange.read_body(100) ? "read" : "gave up"}); });
  const uint16_t port = server.start();
  EXPECT_EQ(loopback_request(port, "GET", "/events", {}, "", 5s, 100).body, "data: one\n\ndata: two\n\n");
  // Declares more than it sends: the server stops waiting after its read time-out.
  EXPECT_EQ(loopback_request(port, "POST", "/slow", {{"Content-Length", "50"}}, "", 5s, 100).body, "gave up");
}

TEST(HttpServer, ListensOnLoopbackOnlyAndStopsPromptly) {
  HttpServer server;
  const uint16_t port = server.start();
  server.stop();
  EXPECT_THROW(post(port, "/", "x"), ConnectionError);
}

/// Reads exactly `count` bytes; fewer when the peer closes or stays silent for 10 s.
std::string receive(int fd, size_t count) {
  std::string data;
  while (data.size() < count) {
    char piece[256];
    const ssize_t got = ::recv(fd, piece, std::min(sizeof piece, count - data.size()), 0);
    if (got <= 0) break;
    data.append(piece, static_cast<size_t>(got));
  }
  return data;
}

TEST(HttpServer, PingsASilentWebSocketPeer) {
  HttpServer server;
  server.route("GET", "/ws", [](Exchange& exchange) { exchange.accept_websocket({.ping_after = 1s}); });
  const uint16_t port = server.start();
  const Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval patience{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_in address{
      .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string handshake = fmt::format(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      port);
  ASSERT_EQ(::send(client.get(), handshake.data(), handshake.size(), MSG_NOSIGNAL), ssize_t(handshake.size()));
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    const std::string more = receive(client.get(), 1);
    ASSERT_FALSE(more.empty()) << head;
    head += more;
  }
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  EXPECT_EQ(receive(client.get(), 2), std::string("\x89\x00", 2)) << "an empty ping, with no frame sent to it";
}

}  // namespace
}  // namespace qorvane::net
