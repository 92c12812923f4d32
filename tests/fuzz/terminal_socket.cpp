#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "bridge/registry.hpp"
#include "bridge/web_bridge.hpp"
#include "driver/loopback.hpp"

using namespace qorvane;

namespace {

constexpr std::string_view token = "fuzz-token-0123";

/// A bridge whose terminals run `cat` in a folder of their own, so that what a viewer types is echoed and
/// never run.
uint16_t bridge_port() {
  static const uint16_t port = [] {
    // The bridge's workspace is the folder it starts in.
    const Path here = std::filesystem::current_path();
    char folder[] = "/tmp/fuzz-terminal-XXXXXX";
    if (!::mkdtemp(folder) || ::chdir(folder) != 0 || ::setenv("SHELL", "/bin/cat", 1) != 0) std::abort();
    const Outcome started = bridge::web_bridge().start(
        {.registry = bridge::AgentRegistry::create(nullptr), .token = std::string(token), .profile = {.name = "fuzz"}});
    if (!started || ::chdir(here.c_str()) != 0) std::abort();
    // The program itself ends without destructors, which the terminal's own threads would outlive.
    std::atexit([] {
      bridge::web_bridge().stop();
      std::fflush(nullptr);
      std::_Exit(0);
    });
    return bridge::web_bridge().port();
  }();
  return port;
}

/// Whether a thread that serves a connection or a terminal still runs; the system cuts names to 15 characters.
bool serving() {
  bool found = false;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(fmt::format("/proc/self/task/{}/comm", entry->d_name));
      std::string name;
      std::getline(comm, name);
      found = found || name == "ombrel-gateway-" || name.starts_with("local-pty-") || name == "pty-reader";
    }
    ::closedir(tasks);
  }
  return found;
}

/// Every thread that the input started has ended with it: the connections' and the terminal's own.
void wait_until_served(size_t threads) {
  fuzz::wait_for_threads(threads);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(fuzz::patience_ms);
  while (serving()) {
    if (std::chrono::steady_clock::now() > deadline) std::abort();
    std::this_thread::yield();
  }
}

std::string send_request(std::string_view request) {
  const int fd = fuzz::connect_loopback(bridge_port());
  fuzz::send_all(fd, request);
  ::shutdown(fd, SHUT_WR);
  std::string answer = fuzz::receive(fd);
  fuzz::close_abruptly(fd);
  return answer;
}

/// A viewer's frames after the handshake of a page of the bridge's own origin: the terminal answers or
/// ends the socket, and the connection always ends once the viewer has. The terminal is closed afterwards.
void to_the_terminal(std::string_view frames) {
  const uint16_t port = bridge_port();
  const size_t threads = fuzz::thread_count();
  const int fd = fuzz::connect_loopback(port);
  fuzz::send_all(fd, fmt::format("GET /api/local-pty?id=fuzz&cols=80&rows=24 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                 "Origin: http://127.0.0.1:{}\r\nAuthorization: token {}\r\n"
                                 "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                                 port, port, token));
  if (!fuzz::receive(fd, "\r\n\r\n").starts_with("HTTP/1.1 101")) std::abort();
  fuzz::send_all(fd, frames);
  ::shutdown(fd, SHUT_WR);
  fuzz::receive(fd);
  fuzz::close_abruptly(fd);
  const std::string body = R"({"id": "fuzz"})";
  const std::string closed =
      send_request(fmt::format("POST /api/local-pty/close HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: token {}\r\n"
                               "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                               token, body.size(), body));
  if (!closed.starts_with("HTTP/1.1 200")) std::abort();
  wait_until_served(threads);
}

/// A raw request of any kind to the bridge, from a stranger: it never gets past the token.
void from_a_stranger(std::string_view request) {
  if (request.find(token) != std::string_view::npos || request.find('%') != std::string_view::npos) return;
  bridge_port();
  const size_t threads = fuzz::thread_count();
  const std::string answer = send_request(request);
  wait_until_served(threads);
  // The one answer that takes no token is the preflight's.
  if (answer.starts_with("HTTP/1.1 101") || (answer.starts_with("HTTP/1.1 2") && !answer.starts_with("HTTP/1.1 204")))
    std::abort();
}

}  // namespace

/// The first byte says what the rest is: a viewer's frames for the terminal, or a stranger's raw request.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  data[0] % 2 == 0 ? to_the_terminal(rest) : from_a_stranger(rest);
  return 0;
}
