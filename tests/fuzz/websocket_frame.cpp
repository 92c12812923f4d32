/*
 * Feeds arbitrary bytes as WebSocket frames to one end of a connection, chosen by the parity of
 * the first input byte. After an even byte the fuzz thread plays a raw client: it completes the
 * handshake with a long-lived echo server, sends the bytes and waits for the connection's threads
 * to end. After an odd byte a peer thread plays a raw server for one connection from the WebSocket
 * client, and the client must report the end exactly once. In both directions the handshake is
 * valid, so the input exercises what comes after it.
 */
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "base/event.hpp"
#include "base/hash.hpp"
#include "driver/loopback.hpp"
#include "net/http_server.hpp"
#include "net/websocket_client.hpp"

using namespace qorvane;

namespace {

constexpr std::string_view upgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

/// A server that echoes every message, as the bridge's terminals answer what they are sent.
uint16_t echo_server() {
  static net::HttpServer server({.read_timeout = 2s});
  static const uint16_t port = [] {
    server.route("GET", "/ws", [](net::Exchange& exchange) {
      std::weak_ptr<net::WebSocket> socket;
      // Makes one handler for text and one for binary messages. Both refer to the local socket, so
      // they must not run after this route handler has returned; the weak pointer keeps them from
      // owning the connection, and a message is dropped if it cannot be locked.
      auto echo = [&](bool binary) {
        return [&socket, binary](std::string_view message) {
          if (const auto open = socket.lock())
            binary ? open->send_binary(std::string(message)) : open->send(std::string(message));
        };
      };
      exchange.accept_websocket({.on_open = [&](const std::shared_ptr<net::WebSocket>& opened) { socket = opened; },
                                 .on_message = echo(false),
                                 .on_binary = echo(true)});
    });
    return server.start();
  }();
  return port;
}

/// Client frames, after a handshake that the server must still answer.
void to_the_server(std::string_view frames) {
  const uint16_t port = echo_server();
  const size_t threads = fuzz::thread_count();
  const int fd = fuzz::connect_loopback(port);
  fuzz::send_all(fd, upgrade);
  if (!fuzz::receive(fd, "\r\n\r\n").starts_with("HTTP/1.1 101")) std::abort();
  fuzz::send_all(fd, frames);
  ::shutdown(fd, SHUT_WR);
  fuzz::receive(fd);
  fuzz::close_abruptly(fd);
  fuzz::wait_for_threads(threads);
}

// Computes the Sec-WebSocket-Accept value of RFC 6455: the client's key with the protocol's fixed
// GUID appended, hashed with SHA-1 and written as base64.
std::string accept_key(std::string_view request) {
  constexpr std::string_view field = "Sec-WebSocket-Key: ";
  const size_t at = request.find(field);
  if (at == std::string_view::npos) std::abort();
  const std::string_view rest = request.substr(at + field.size());
  const std::string key(rest.substr(0, rest.find("\r\n")));
  const std::string hex = sha1_hex(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  std::string digest;
  // The base64 is taken over the raw digest, not its hex text, so each pair of digits becomes one
  // byte: "1f" becomes 31.
  for (size_t i = 0; i < hex.size(); i += 2) digest += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return base64_encode(digest);
}

/// Server frames after a proper handshake; the client must report that the connection ended, once.
void to_the_client(std::string_view frames) {
  const auto [listener, port] = fuzz::listen_loopback();
  std::thread peer([listener, frames] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) std::abort();
    const std::string request = fuzz::receive(fd, "\r\n\r\n");
    fuzz::send_all(fd,
                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " +
                       accept_key(request) + "\r\n\r\n");
    fuzz::send_all(fd, frames);
    ::shutdown(fd, SHUT_RDWR);
    fuzz::close_abruptly(fd);
  });
  const Event ended;
  std::atomic<int> endings = 0;
  auto client = net::WebSocketClient::connect(
      "ws://127.0.0.1:" + std::to_string(port) + "/", 5s, [](const std::string&) {},
      [&](const std::string&) {
        // Counted before the event is set, so that the waiting thread finds the count raised when
        // it wakes.
        ++endings;
        ended.set();
      });
  peer.join();
  ::close(listener);
  if (!ended.wait_for(Seconds(fuzz::patience_ms / 1000))) std::abort();
  // The count is read after close, so a second report made by close itself would be caught as
  // well.
  client->close();
  if (endings != 1) std::abort();
}

}  // namespace

/// The first byte says whose frames the rest are: a browser's, read by our server, or a server's, read by our client.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view frames(reinterpret_cast<const char*>(data) + 1, size - 1);
  data[0] % 2 == 0 ? to_the_server(frames) : to_the_client(frames);
  return 0;
}
