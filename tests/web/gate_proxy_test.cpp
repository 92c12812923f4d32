/*
 * Drives a live GateProxy over loopback sockets with hand-built SOCKS5 messages and checks whom it
 * serves, where it connects and when it hangs up. A client usually comes from connect_to; ask then
 * sends the greeting and one request and returns the reply code, 0 for success, while cut_off and
 * still_waiting judge clients that get no answer. The targets are a LoopbackServer that replies or
 * a silent_site that only queues connections. The proxy works while the test thread blocks in
 * reads, so state shared with its callbacks is atomic or locked.
 */
#include "web/browser/gate_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/fd.hpp"
#include "base/locked.hpp"
#include "support/loopback_server.hpp"
#include "web/address_rule.hpp"

namespace qorvane::web {
namespace {

using test::LoopbackServer;

// A gtest ASSERT returns without a value, so a helper with a result must use EXPECT: a failed
// connect is recorded and the socket still comes back.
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
  // The explicit length keeps the zero byte, at which a plain literal would end. The greeting
  // offers one method, no authentication, and the proxy must pick it.
  EXPECT_TRUE(write_all(proxy, std::string("\x05\x01\x00", 3)));
  EXPECT_EQ(read_count(proxy, 2), std::string("\x05\x00", 2));
  EXPECT_TRUE(write_all(proxy, request));
  // A SOCKS5 reply with an IPv4 address has ten bytes: four of header, four of address, two of
  // port. The code is the second byte.
  const std::string reply = read_count(proxy, 10);
  return reply.size() == 10 ? reply[1] : -1;
}

/// True when the proxy ends the connection without a further byte.
bool cut_off(int fd) { return wait_readable(fd, Seconds(5)) && !read_some(fd); }

bool still_waiting(int fd) { return !wait_readable(fd, Seconds(0)); }

/// A listening socket that accepts nothing itself: the connections the proxy opens wait in its queue.
std::pair<Fd, int> silent_site() {
  Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  socklen_t size = sizeof address;
  EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  // The kernel completes connections up to this backlog without an accept, so the proxy's connects
  // succeed. Binding to port 0 made it pick a free port, which getsockname reads back.
  EXPECT_EQ(::listen(socket.get(), 1024), 0);
  ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size);
  return {std::move(socket), ntohs(address.sin_port)};
}

// High byte first, as SOCKS5 wants it: 8080 is 0x1F90 and gives 0x1F, 0x90.
std::string port_bytes(int port) { return {char(port >> 8), char(port & 0xFF)}; }

TEST(GateProxy, ConnectsOnlyWhereTheRuleAllowsTheResolvedAddressAndRelaysBothWays) {
  const LoopbackServer site(std::vector{LoopbackServer::Reply{.body = "hello through the gate"}});
  const int port = std::stoi(site.url().substr(site.url().rfind(':') + 1));
  Locked<std::vector<std::string>> refused;
  std::atomic<bool> local = true;
  // The callbacks hold references to refused and local, which are declared first so that they
  // outlive the proxy.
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
    // The length byte of a name stays in a literal apart from the name: written together, \x01 and
    // the digit 0 would be read as one longer hex escape.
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

  // Only the first client reached the server. The notes keep each target as it was asked for, such
  // as 0 and not the address it stands for, and their order is fixed because ask waits for every
  // reply.
  EXPECT_EQ(site.connections(), 1);
  EXPECT_EQ(refused.get(), (std::vector<std::string>{"0.0.0.0:" + std::to_string(port), "0:" + std::to_string(port),
                                                     "169.254.169.254:80", "127.0.0.1:" + std::to_string(port)}));
}

TEST(GateProxy, ServesOnlyItsOwnAccountAndNoHostThatIsNoName) {
  const auto [site, port] = silent_site();
  std::atomic<int> lookups = 0;
  const auto rules = [&](uid_t owner) {
    return GateRules{.allowed = [](const sockaddr&) { return true; },
                     .resolve =
                         [&](const std::string& host, uint16_t wanted) {
                           ++lookups;
                           GateAddress loopback;
                           auto& address = reinterpret_cast<sockaddr_in&>(loopback.address);
                           address = {.sin_family = AF_INET,
                                      .sin_port = htons(wanted),
                                      .sin_addr = {htonl(INADDR_LOOPBACK)},
                                      .sin_zero = {}};
                           loopback.length = sizeof address;
                           return host == "site.test" ? std::vector{loopback} : std::vector<GateAddress>{};
                         },
                     .owner = owner};
  };
  const std::string to_site = std::string("\x05\x01\x00\x03\x09", 5) + "site.test" + port_bytes(port);
  {
    GateProxy ours(rules(::getuid()));
    const Fd over_ipv4 = connect_to(ours.port());
    EXPECT_EQ(ask(over_ipv4.get(), to_site), 0);
    // A client of IPv6 that reaches the proxy through an IPv4-mapped address is found too.
    Fd over_ipv6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Linux lists such a socket among the IPv6 ones although its traffic is IPv4, so a search of
    // the IPv4 sockets alone would miss this client.
    sockaddr_in6 mapped{.sin6_family = AF_INET6, .sin6_port = htons(uint16_t(ours.port()))};
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
    ASSERT_EQ(::connect(over_ipv6.get(), reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), 0);
    EXPECT_EQ(ask(over_ipv6.get(), to_site), 0);
    // A name that holds a NUL, a line break or a space reaches no resolver and no refusal note.
    for (const std::string& name : {std::string("site.test\0x", 11), std::string("a\nb"), std::string("a b")}) {
      const Fd socket = connect_to(ours.port());
      // 0x04 is the SOCKS5 code for an unreachable host. The length byte counts the NUL too: the
      // first name has 9 + 1 + 1 = 11 bytes.
      EXPECT_EQ(ask(socket.get(), std::string("\x05\x01\x00\x03", 4) + char(name.size()) + name + port_bytes(port)),
                0x04);
    }
    EXPECT_EQ(lookups, 2);
  }
  // The client runs under the test's own account, which is not this owner. Only the greeting is
  // sent below, because ask would expect an answer to it and the proxy must hang up without one.
  GateProxy for_another_account(rules(::getuid() + 1));
  const Fd stranger = connect_to(for_another_account.port());
  ASSERT_TRUE(write_all(stranger.get(), std::string("\x05\x01\x00", 3)));
  EXPECT_TRUE(cut_off(stranger.get()));
  EXPECT_EQ(lookups, 2);
}

TEST(GateProxy, SilentSlowAndSurplusClientsHoldNothingAndAllEndWithTheProxy) {
  using namespace std::chrono_literals;
  const auto [site, port] = silent_site();
  const auto anywhere = [](const sockaddr&) { return true; };
  auto proxy = std::make_unique<GateProxy>(GateRules{.allowed = anywhere});
  const std::string to_site = std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + port_bytes(port);

  // Past the limit of waiting clients the longest waiting is cut, and the browser's request is still served.
  std::vector<Fd> silent;
  for (size_t i = 0; i < GateProxy::max_waiting + 8; ++i) silent.push_back(connect_to(proxy->port()));
  for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(cut_off(silent[i].get())) << i;
  // These clients now fill the limit. The check has to come before the browser connects, since
  // that pushes out the longest waiting of them, client 8.
  for (size_t i = 8; i < silent.size(); ++i) EXPECT_TRUE(still_waiting(silent[i].get())) << i;
  const Fd browser = connect_to(proxy->port());
  EXPECT_EQ(ask(browser.get(), to_site), 0);
  // The proxy learns of these closes only after a delay, hence the wait below until one
  // connection, the browser's, is left.
  silent.clear();

  // Relayed connections count against the limit; one past it is closed unanswered.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (proxy->connections() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::vector<Fd> relayed;
  while (proxy->connections() < GateProxy::max_connections) {
    relayed.push_back(connect_to(proxy->port()));
    ASSERT_EQ(ask(relayed.back().get(), to_site), 0);
  }
  const Fd surplus = connect_to(proxy->port());
  EXPECT_TRUE(cut_off(surplus.get()));

  proxy.reset();
  for (const Fd& each : relayed) EXPECT_TRUE(cut_off(each.get()));
  EXPECT_TRUE(cut_off(browser.get()));

  // A client that sends its request a byte at a time is cut once the time for the whole request is up.
  const GateProxy hurried({.allowed = anywhere, .handshake_time = 300ms});
  const Fd slow = connect_to(hurried.port());
  ASSERT_TRUE(send_all(slow.get(), std::string("\x05\x01\x00", 3)));
  ASSERT_EQ(read_count(slow.get(), 2), std::string("\x05\x00", 2));
  const auto start = std::chrono::steady_clock::now();
  // The request has 8 + 2 = 10 bytes, so sending it all takes about 1 s and the 300 ms run out
  // after three or four of them. A limit on each gap would not catch this client, as the gaps are
  // only 100 ms.
  for (const char byte : to_site) {
    if (!send_all(slow.get(), std::string(1, byte))) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(cut_off(slow.get()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace qorvane::web
