#include "net/http_server.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <thread>

#include "base/event.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/thread.hpp"
#include "net/http.hpp"
#include "net/websocket_client.hpp"
#include "support/serving_child.hpp"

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

Fd connect_to(uint16_t port) {
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval patience{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_in address{
      .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return client;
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
  // Each holder reads its answer to the end of the connection: a peer that has seen the close finds its place free.
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([&] {
      const Fd client = connect_to(port);
      const std::string request = "POST /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\nx";
      ASSERT_TRUE(write_all(client.get(), request));
      EXPECT_THAT(receive(client.get(), 1 << 16), testing::EndsWith("\r\n\r\nheld"));
    });
  }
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

void send_text(const Fd& client, std::string_view text) {
  ASSERT_EQ(::send(client.get(), text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
}

TEST(HttpServer, HalfSentHeadsHoldNoSlotAndTheOldestMakesRoom) {
  HttpServer server({.max_connections = 2, .max_pending_heads = 8, .read_timeout = 30s});
  server.route("GET", "/x", [](Exchange& exchange) { exchange.respond({.body = "served"}); });
  const uint16_t port = server.start();
  std::vector<Fd> stalled;
  for (int i = 0; i < 12; ++i) {
    stalled.push_back(connect_to(port));
    send_text(stalled.back(), "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(loopback_request(port, "GET", "/x", {}, "", 5s, 100).body, "served");
  // Twelve heads for eight places: the four that waited longest were let go, the newest still wait.
  EXPECT_EQ(receive(stalled.front().get(), 1), "");
  send_text(stalled.back(), "\r\n");
  EXPECT_TRUE(receive(stalled.back().get(), 12).starts_with("HTTP/1.1 200"));
}

TEST(HttpServer, AnswersAHeadItCannotReadAndHandsOnALengthThatIsNoNumber) {
  HttpServer server;
  server.route("POST", "/term", [](Exchange& exchange) {
    const ServerRequest& request = exchange.request();
    exchange.respond({.body = request.header("content-length") + (request.content_length ? " counted" : " unread")});
  });
  const uint16_t port = server.start();
  const auto ask = [&](std::string_view request) {
    const Fd client = connect_to(port);
    send_text(client, request);
    return receive(client.get(), 4096);
  };
  EXPECT_TRUE(ask("POST /term HTTP/1.1\r\nContent-Length: abc\r\n\r\n").ends_with("\r\n\r\nabc unread"));
  EXPECT_TRUE(ask("POST /term HTTP/1.1\r\nContent-Length: -1\r\n\r\n").ends_with("\r\n\r\n-1 unread"));
  EXPECT_TRUE(ask("POST /term HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n").starts_with("HTTP/1.1 400"));
  EXPECT_TRUE(ask("POST /term HTTP/1.1\nHost: a\n\n").starts_with("HTTP/1.1 400")) << "bare line feeds get an answer";
  EXPECT_TRUE(ask("GET /" + std::string(20'000, 'a') + " HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 431"));
}

TEST(HttpServer, ServesOnlyItsOwnAccountAndRootInEitherFamily) {
  std::atomic<int> served = 0;
  HttpServer server;
  server.route("GET", "/x", [&](Exchange& exchange) {
    ++served;
    exchange.respond({.body = "served"});
  });
  const uint16_t port = server.start();
  EXPECT_EQ(loopback_request(port, "GET", "/x", {}, "", 5s, 100).body, "served");
  // The owner of a connection is found whichever family the peer used: here IPv4 mapped into IPv6.
  Fd mapped(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 to{
      .sin6_family = AF_INET6, .sin6_port = htons(port), .sin6_flowinfo = 0, .sin6_addr = {}, .sin6_scope_id = 0};
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
  ASSERT_EQ(::connect(mapped.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  send_text(mapped, "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(receive(mapped.get(), 4096).ends_with("served"));
  if (::getuid() != 0 || !which("setpriv")) GTEST_SKIP() << "another account needs root to be taken";
  // Another account gets its connection closed, and no handler sees its head.
  const std::string client = fmt::format(
      "import socket\ns = socket.create_connection(('127.0.0.1', {}))\n"
      "s.sendall(b'GET /x HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n')\n"
      "try:\n    print(repr(s.recv(4096)))\nexcept ConnectionResetError:\n    print(repr(b''))",
      port);
  const RunResult stranger =
      run_process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", client},
                  {.cwd = "/", .timeout = 20s});
  EXPECT_EQ(stranger.out, "b''\n") << stranger.err;
  EXPECT_EQ(served, 2);
}

TEST(WebSocketClient, OpensNoSocketToAServerOfAnotherAccount) {
  if (::getuid() != 0 || !which("setpriv")) GTEST_SKIP() << "another account needs root to be taken";
  // A browser's debugging port that its browser left, taken by another account that speaks the protocol.
  static constexpr std::string_view handlers = R"(
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        import base64, hashlib
        key = self.headers["Sec-WebSocket-Key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", base64.b64encode(hashlib.sha1(key.encode()).digest()).decode())
        self.end_headers()
        self.close_connection = True
)";
  Strings argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  std::ranges::move(test::python_page_server(handlers), std::back_inserter(argv));
  const test::ServingChild stranger({.argv = argv, .cwd = "/", .death_signal = SIGKILL});
  ASSERT_NE(stranger.port(), 0);
  EXPECT_THAT([&] { WebSocketClient::connect(fmt::format("ws://127.0.0.1:{}/devtools", stranger.port()), 5s, {}); },
              testing::ThrowsMessage<ConnectionError>(testing::HasSubstr("is not a server of this account")));
}

constexpr std::string_view upgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

/// Reads the answer to `upgrade` up to its empty line.
std::string handshake_answer(const Fd& client) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    const std::string more = receive(client.get(), 1);
    if (more.empty()) break;
    head += more;
  }
  return head;
}

TEST(HttpServer, EndsAWebSocketWhoseFrameIsTooLargeBeforeItsPayload) {
  std::atomic<int> messages = 0;
  Event ended;
  HttpServer server;
  server.route("GET", "/ws", [&](Exchange& exchange) {
    exchange.accept_websocket({.on_message = [&](std::string_view) { ++messages; }, .max_message = 1000});
    ended.set();
  });
  const uint16_t port = server.start();
  const Fd client = connect_to(port);
  send_text(client, upgrade);
  ASSERT_TRUE(handshake_answer(client).starts_with("HTTP/1.1 101"));
  // A masked text frame that announces 1001 bytes and sends none of them.
  send_text(client, std::string("\x81\xfe\x03\xe9\x01\x02\x03\x04", 8));
  EXPECT_EQ(receive(client.get(), 4), std::string("\x88\x02\x03\xf1", 4)) << "a close frame: message too big";
  ::shutdown(client.get(), SHUT_WR);
  EXPECT_TRUE(ended.wait_for(5s));
  EXPECT_EQ(messages, 0);
}

TEST(HttpServer, CutsOffAWebSocketPeerThatFallsBehind) {
  int sent = 0;
  bool refused = false;
  Event ended;
  HttpServer server;
  server.route("GET", "/ws", [&](Exchange& exchange) {
    std::thread sender;
    exchange.accept_websocket({.on_open =
                                   [&](const std::shared_ptr<WebSocket>& socket) {
                                     sender = std::thread([socket, &sent, &refused] {
                                       const std::string piece(65'536, 'y');
                                       while (sent < 2000 && !refused) {
                                         refused = !socket->send_binary(piece);
                                         sent += !refused;
                                       }
                                       refused = refused && !socket->send("after");
                                     });
                                   },
                               .max_queued = 1 << 20});
    if (sender.joinable()) sender.join();
    ended.set();
  });
  const uint16_t port = server.start();
  const Fd client = connect_to(port);
  send_text(client, upgrade);
  ASSERT_TRUE(handshake_answer(client).starts_with("HTTP/1.1 101"));
  // The peer reads nothing more: the server gives up on it long before 2000 pieces, and for good.
  ASSERT_TRUE(ended.wait_for(10s));
  EXPECT_TRUE(refused);
  EXPECT_LT(sent, 1000);
}

TEST(HttpServer, AWebSocketHeldPastItsConnectionRefusesAndGoesSafely) {
  std::shared_ptr<WebSocket> kept;
  Event ended;
  HttpServer server;
  server.route("GET", "/ws", [&](Exchange& exchange) {
    exchange.accept_websocket({.on_open = [&](const std::shared_ptr<WebSocket>& socket) { kept = socket; }});
    ended.set();
  });
  const uint16_t port = server.start();
  const auto threads = [] {
    wait_for_background_threads();
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), {});
  };
  const auto before = threads();
  {
    const Fd client = connect_to(port);
    send_text(client, upgrade);
    ASSERT_TRUE(handshake_answer(client).starts_with("HTTP/1.1 101"));
  }
  ASSERT_TRUE(ended.wait_for(5s));
  // As a terminal whose shell ends after its viewer has gone holds it: the connection's thread, and its
  // context with it, are gone.
  while (threads() > before) std::this_thread::yield();
  EXPECT_FALSE(kept->send("late"));
  kept->close();
  kept.reset();
}

TEST(HttpServer, AWebSocketClosesOnlyOnceWhatWasSentBeforeHasGone) {
  HttpServer server;
  server.route("GET", "/ws", [](Exchange& exchange) {
    exchange.accept_websocket({.on_open = [](const std::shared_ptr<WebSocket>& socket) {
      // As a terminal's last output and its exit frame go, right before it closes.
      for (int i = 0; i < 20; ++i) socket->send_binary(std::string(100'000, 'x'));
      socket->send("last");
      socket->close();
    }});
  });
  const uint16_t port = server.start();
  std::mutex mutex;
  std::vector<std::string> received;
  Event closed;
  const auto client = WebSocketClient::connect(
      fmt::format("ws://127.0.0.1:{}/ws", port), 5s,
      [&](std::string message) {
        const std::lock_guard lock(mutex);
        received.push_back(std::move(message));
      },
      [&](const std::string&) { closed.set(); });
  ASSERT_TRUE(closed.wait_for(10s));
  const std::lock_guard lock(mutex);
  ASSERT_EQ(received.size(), 21U);
  EXPECT_EQ(received.back(), "last");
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
