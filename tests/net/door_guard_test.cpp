#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/data.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "net/http_server.hpp"
#include "support/serving_child.hpp"

namespace qorvane::net {
namespace {

/// A helper as the program starts one: a page server with the guard loaded, that names its port.
class GuardedHelper {
 public:
  explicit GuardedHelper(env::Map extra = {}) : child_(options(std::move(extra))) {}
  uint16_t port() const { return child_.port(); }

 private:
  static SpawnOptions options(env::Map extra) {
    const Path guard = absolute_path(executable_path().parent_path() / "../lib/qorvane/door_guard.so");
    extra["LD_PRELOAD"] = guard.string();
    extra["QORVANE_DOOR_KEEPER"] = std::to_string(::getpid());
    static constexpr std::string_view handlers = R"(
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "6")
        self.end_headers()
        self.wfile.write(b"helper")
)";
    return {.argv = test::python_page_server(handlers), .extra_env = std::move(extra), .death_signal = SIGKILL};
  }
  test::ServingChild child_;
};

std::string ask_from_another_process(uint16_t port) {
  const std::string client = fmt::format(
      "import socket\ns = socket.create_connection(('127.0.0.1', {}))\n"
      "s.sendall(b'GET / HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n')\n"
      "try:\n    print(repr(s.recv(4096)))\nexcept ConnectionResetError:\n    print(repr(b''))",
      port);
  return run_process({"/usr/bin/python3", "-c", client}, {.timeout = 20s}).out;
}

TEST(DoorGuard, AHelpersSocketServesTheProcessThatStartedItAndNoOtherOfItsAccount) {
  const GuardedHelper helper;
  ASSERT_NE(helper.port(), 0);
  EXPECT_EQ(loopback_request(helper.port(), "GET", "/", {}, "", 10s, 100).body, "helper");
  EXPECT_EQ(ask_from_another_process(helper.port()), "b''\n");
  // Refusing a connection leaves the helper serving.
  EXPECT_EQ(loopback_request(helper.port(), "GET", "/", {}, "", 10s, 100).body, "helper");
}

TEST(DoorGuard, AHelperToldToSendNoDatagramsSendsNoneOfEitherFamily) {
  Fd listener(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  const std::string sender = fmt::format(
      "import socket\nfor family, host in ((socket.AF_INET, '127.0.0.1'), (socket.AF_INET6, '::ffff:127.0.0.1')):\n"
      "    s = socket.socket(family, socket.SOCK_DGRAM)\n"
      "    for send in (lambda: s.sendto(b'x', (host, {0})), lambda: (s.connect((host, {0})), s.send(b'x'))):\n"
      "        try:\n            send()\n            print('sent')\n        except OSError as error:\n"
      "            print(error.errno)",
      ntohs(address.sin_port));
  const Path guard = absolute_path(executable_path().parent_path() / "../lib/qorvane/door_guard.so");
  const RunResult held =
      run_process({"/usr/bin/python3", "-c", sender},
                  {.extra_env = {{"LD_PRELOAD", guard.string()}, {"QORVANE_NO_DATAGRAMS", "1"}}, .timeout = 20s});
  EXPECT_THAT(split(trim(held.out), "\n"), testing::Each(std::to_string(ENETUNREACH))) << held.err;
  EXPECT_FALSE(wait_readable(listener.get(), 0s)) << "no datagram arrived";
  // Without the word, the same sender's datagrams go: the test would see them.
  const RunResult free =
      run_process({"/usr/bin/python3", "-c", sender}, {.extra_env = {{"LD_PRELOAD", guard.string()}}, .timeout = 20s});
  EXPECT_THAT(split(trim(free.out), "\n"), testing::Each("sent")) << free.err;
  EXPECT_TRUE(wait_readable(listener.get(), 5s));
}

}  // namespace
}  // namespace qorvane::net
