#include "web/browser/gate_proxy.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include "base/fd.hpp"
#include "base/locked.hpp"
#include "support/loopback_server.hpp"
#include "web/address_rule.hpp"

namespace qorvane::web {
namespace {

using test::LoopbackServer;

Fd connect_to(int port) {
  Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{.sin_family = AF_INET,
                      .sin_port = htons(static_cast<uint16_t>(port)),
                      .sin_addr = {htonl(INADDR_LOOPBACK)},
                      .sin_zero = {}};
  EXPECT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return socket;
}

std::string read_count(int fd, size_t count) {
  std::string got;
  while (got.size() < count) {
    const auto chunk = read_some(fd, count - got.size());
    if (!chunk || chunk->empty()) break;
    got += *chunk;
  }
  return got;
}

/// Asks the proxy for a connection as the browser does; the reply's code, or -1 when it said nothing.
int ask(int proxy, const std::string& request) {
  EXPECT_TRUE(write_all(proxy, std::string("\x05\x01\x00", 3)));
  EXPECT_EQ(read_count(proxy, 2), std::string("\x05\x00", 2));
  EXPECT_TRUE(write_all(proxy, request));
  const std::string reply = read_count(proxy, 10);
  return reply.size() == 10 ? reply[1] : -1;
}

std::string port_bytes(int port) { return {char(port >> 8), char(port & 0xFF)}; }

TEST(GateProxy, ConnectsOnlyWhereTheRuleAllowsTheResolvedAddressAndRelaysBothWays) {
  const LoopbackServer site(std::vector{LoopbackServer::Reply{.body = "hello through the gate"}});
  const int port = std::stoi(site.url().substr(site.url().rfind(':') + 1));
  Locked<std::vector<std::string>> refused;
  std::atomic<bool> local = true;
  GateProxy proxy({.allowed = [&](const sockaddr& address) { return address_allowed(address, local); },
                   .refused = [&](const std::string& target) { refused.lock()->push_back(target); }});

  {
    const Fd by_name = connect_to(proxy.port());
    ASSERT_EQ(ask(by_name.get(), std::string("\x05\x01\x00\x03\x09", 5) + "localhost" + port_bytes(port)), 0);
    ASSERT_TRUE(write_all(by_name.get(), "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    std::string answer;
    while (!answer.ends_with("hello through the gate")) {
      const auto chunk = read_some(by_name.get());
      if (!chunk || chunk->empty()) break;
      answer += *chunk;
    }
    EXPECT_THAT(answer, testing::StartsWith("HTTP/1.1 200"));
  }
  // The unspecified address reaches this machine's servers, and is refused however it is spelt.
  const struct {
    std::string request;
    std::string target;
  } refusals[] = {
      {std::string("\x05\x01\x00\x01\x00\x00\x00\x00", 8) + port_bytes(port), "0.0.0.0"},
      {std::string("\x05\x01\x00\x03\x01", 5) + "0" + port_bytes(port), "0"},
      {std::string("\x05\x01\x00\x03\x0f", 5) + "169.254.169.254" + port_bytes(80), "169.254.169.254"},
  };
  for (const auto& each : refusals) {
    const Fd socket = connect_to(proxy.port());
    EXPECT_EQ(ask(socket.get(), each.request), 0x02) << each.target;
  }
  local = false;
  const Fd loopback = connect_to(proxy.port());
  EXPECT_EQ(ask(loopback.get(), std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + port_bytes(port)), 0x02);

  EXPECT_EQ(site.connections(), 1);
  EXPECT_EQ(refused.get(), (std::vector<std::string>{"0.0.0.0:" + std::to_string(port), "0:" + std::to_string(port),
                                                     "169.254.169.254:80", "127.0.0.1:" + std::to_string(port)}));
}

}  // namespace
}  // namespace qorvane::web
