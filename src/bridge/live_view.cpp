#include "bridge/live_view.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/sole_fd.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "net/peer_owner.hpp"
#include "web/browser/registry.hpp"

namespace qorvane::bridge {

namespace {

constexpr int connect_timeout_ms = 5000;
constexpr size_t piece_bytes = 65'536;

/// The session a viewer most likely wants: one waiting for the user, else the named one, else the newest.
web::SessionPtr choose_session(const std::string& name) {
  for (const web::SessionPtr& session : web::browser_sessions()) {
    if (session && session->is_alive() && session->needs_attention) return session;
  }
  if (!name.empty()) {
    if (web::SessionPtr named = web::get_browser_session(name); named && named->is_alive()) return named;
  }
  return web::get_latest_browser_session();
}

/// A socket connected to 127.0.0.1, or why there is none.
struct Connection {
  Outcome outcome;
  Fd socket;  ///< when connected
};

Connection connect_loopback(int port) {
  const auto failed = [](std::string reason) { return Connection{.outcome = Outcome::failure(std::move(reason))}; };
  Fd socket(open_sole_socket([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }));
  if (!socket) return failed(errno_text(errno));
  sockaddr_in address{.sin_family = AF_INET,
                      .sin_port = htons(static_cast<uint16_t>(port)),
                      .sin_addr = {htonl(INADDR_LOOPBACK)},
                      .sin_zero = {}};
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return failed(errno_text(errno));
    pollfd waiting{.fd = socket.get(), .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&waiting, 1, connect_timeout_ms);
    if (ready == 0) return failed("timed out");
    if (ready < 0) return failed(errno_text(errno));
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return failed(errno_text(error));
  }
  // The session's front may have ended since it was chosen, and its port been taken by another account, which
  // would show its own screen and read what the viewer types.
  if (!net::served_by_own_account(socket.get())) return failed("the port is not this account's");
  set_nonblocking(socket.get(), false);
  return {.outcome = Outcome::success(), .socket = std::move(socket)};
}

}  // namespace

void serve_live_view(WebRequest& web) {
  if (to_lower(trim(web.header("upgrade"))) != "websocket" || trim(web.header("sec-websocket-key")).empty()) {
    return web.reply(400, Json::object({{"error", "expected a WebSocket upgrade"}}));
  }
  const web::SessionPtr session = choose_session(web.query("session"));
  if (!session) return web.reply(503, Json::object({{"error", "no browser session is open"}}));
  const int port = session->rfb_port();
  if (port <= 0) return web.reply(503, Json::object({{"error", "that session has no live view"}}));
  Connection connected = connect_loopback(port);
  if (!connected.outcome) {
    return web.reply(502, Json::object({{"error", "cannot reach the live view: " + connected.outcome.message}}));
  }
  const Fd rfb = std::move(connected.socket);

  // The RFB server's bytes go out on a thread of their own; the viewer's frames arrive on the connection's.
  std::shared_ptr<net::WebSocket> viewer;
  std::thread reader;
  const auto to_server = [&](std::string_view bytes) {
    if (!bytes.empty() && !send_all(rfb.get(), bytes) && viewer) viewer->close();
  };
  web.serve_websocket([&](net::Exchange& exchange) {
    exchange.accept_websocket({
        .on_open =
            [&](const std::shared_ptr<net::WebSocket>& socket) {
              viewer = socket;
              reader = named_thread("live-view", [fd = rfb.get(), socket] {
                std::string piece(piece_bytes, '\0');
                while (true) {
                  const ssize_t got = ::recv(fd, piece.data(), piece.size(), 0);
                  if (got < 0 && errno == EINTR) continue;
                  // A viewer that cannot take more ends the relay.
                  if (got <= 0 || !socket->send_binary(piece.substr(0, static_cast<size_t>(got)))) break;
                }
                socket->close();
              });
            },
        .on_message = to_server,
        .on_binary = to_server,
        .ping_after = 60s,
    });
  });
  ::shutdown(rfb.get(), SHUT_RDWR);
  if (reader.joinable()) reader.join();
}

}  // namespace qorvane::bridge
