// The browser's proxy, fed what any process on this machine could send it: the greeting, the request with
// each kind of address, and the bytes that follow. It never connects where the rule refuses, answers every
// input and ends its connection with the client's, and keeps no thread or connection once it has.

#include "web/browser/gate_proxy.hpp"

#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/fd.hpp"
#include "driver/loopback.hpp"

using namespace qorvane;
using web::GateAddress;
using web::GateProxy;

namespace {

/// The ports that inputs name: the allowed site's and a private server's, which stand in for the real ones.
constexpr uint16_t site_alias = 80;
constexpr uint16_t private_alias = 22;

struct World {
  int site = -1;  ///< the one server the rule allows
  uint16_t site_port = 0;
  int private_server = -1;  ///< a server on loopback that the rule refuses, like any other address
  uint16_t private_port = 0;
  std::atomic<size_t> allowed = 0;  ///< how often the rule said yes
  std::unique_ptr<GateProxy> proxy;
};

bool is_site(const sockaddr& address, uint16_t site_port) {
  if (address.sa_family != AF_INET) return false;
  const auto& inet = reinterpret_cast<const sockaddr_in&>(address);
  return inet.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(inet.sin_port) == site_port;
}

GateAddress address_of(const char* text, uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  GateAddress address;
  if (::getaddrinfo(text, std::to_string(port).c_str(), &hints, &found) == 0) {
    std::memcpy(&address.address, found->ai_addr, found->ai_addrlen);
    address.length = found->ai_addrlen;
    ::freeaddrinfo(found);
  }
  return address;
}

/// No lookup leaves the machine: addresses written out are read as such (every spelling the system reads),
/// two names stand for loopback, and every other name for nothing.
std::vector<GateAddress> resolve(const World& world, const std::string& host, uint16_t port) {
  if (port == site_alias) port = world.site_port;
  if (port == private_alias) port = world.private_port;
  if (host == "site.test") return {address_of("127.0.0.1", port)};
  if (host == "many.test")
    return {address_of("::1", port), address_of("10.0.0.1", port), address_of("169.254.169.254", port),
            address_of("127.0.0.1", port)};
  const GateAddress written = address_of(host.c_str(), port);
  return written.length > 0 ? std::vector{written} : std::vector<GateAddress>{};
}

World& world() {
  static World& made = []() -> World& {
    auto* world = new World;  // kept to the end, as the proxy's threads may be
    std::tie(world->site, world->site_port) = fuzz::listen_loopback();
    std::tie(world->private_server, world->private_port) = fuzz::listen_loopback();
    set_nonblocking(world->site);
    set_nonblocking(world->private_server);
    world->proxy = std::make_unique<GateProxy>(web::GateRules{
        .allowed =
            [world](const sockaddr& address) {
              const bool yes = is_site(address, world->site_port);
              world->allowed += yes;
              return yes;
            },
        .refused =
            [](const std::string& target) {
              // What the model reads of a refusal holds no byte that could break out of its line.
              for (const char c : target)
                if (c <= ' ' || c >= 0x7F) std::abort();
            },
        .resolve = [world](const std::string& host, uint16_t port) { return resolve(*world, host, port); }});
    return *world;
  }();
  return made;
}

/// Serves the site's end of whatever the proxy opened: a greeting, then everything read until the end.
struct SiteEnds {
  std::vector<int> open;
  size_t accepted = 0;

  void accept_all(int site) {
    while (true) {
      const int fd = ::accept4(site, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      ++accepted;
      fuzz::send_all(fd, "the site answers\n");
      ::shutdown(fd, SHUT_WR);
      open.push_back(fd);
    }
  }
  void drain(int fd) {
    char chunk[4096];
    while (true) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got > 0) continue;
      if (got < 0 && errno == EAGAIN) return;
      fuzz::close_abruptly(fd);
      std::erase(open, fd);
      return;
    }
  }
  ~SiteEnds() {
    for (const int fd : open) fuzz::close_abruptly(fd);
  }
};

/// Nothing reached the refused server, nothing reached the site that the rule did not allow, and the proxy
/// holds no connection any more.
void check_what_was_reached(World& the, SiteEnds& ends) {
  static size_t accepted_before = 0;
  // Threads of earlier inputs may still be ending, so the count of threads alone cannot tell.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(fuzz::patience_ms);
  while (the.proxy->connections() != 0) {
    if (std::chrono::steady_clock::now() > deadline) std::abort();
    std::this_thread::yield();
  }
  ends.accept_all(the.site);  // a connection that the proxy opened and dropped at once
  if (const int stray = ::accept4(the.private_server, nullptr, nullptr, SOCK_CLOEXEC); stray >= 0) std::abort();
  accepted_before += ends.accepted;
  ends.accepted = 0;
  if (accepted_before > the.allowed) std::abort();
}

/// A client that ends its half and reads the proxy's answers and the site's to the end, which the proxy
/// must bring about.
void read_to_the_end(World& the, std::string_view input) {
  const size_t threads = fuzz::thread_count();
  const int client = fuzz::connect_loopback(uint16_t(the.proxy->port()));
  fuzz::send_all(client, input);
  ::shutdown(client, SHUT_WR);

  // The client reads to the end while the site takes what the proxy relays; the proxy must end it.
  SiteEnds ends;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(fuzz::patience_ms);
  bool client_open = true;
  while (client_open) {
    if (std::chrono::steady_clock::now() > deadline) std::abort();
    std::vector<pollfd> watched{{.fd = client, .events = POLLIN}, {.fd = the.site, .events = POLLIN}};
    for (const int fd : ends.open) watched.push_back({.fd = fd, .events = POLLIN});
    if (::poll(watched.data(), watched.size(), 100) <= 0) continue;
    if (watched[0].revents) {
      char chunk[4096];
      const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
      client_open = got > 0 || (got < 0 && errno == EINTR);
    }
    if (watched[1].revents) ends.accept_all(the.site);
    for (size_t i = 2; i < watched.size(); ++i)
      if (watched[i].revents) ends.drain(watched[i].fd);
  }
  fuzz::close_abruptly(client);
  fuzz::wait_for_threads(threads);
  check_what_was_reached(the, ends);
}

/// A client that sends the same and resets the connection at once, wherever the proxy is in it.
void reset_at_once(World& the, std::string_view input) {
  const size_t threads = fuzz::thread_count();
  const int client = fuzz::connect_loopback(uint16_t(the.proxy->port()));
  fuzz::send_all(client, input);
  fuzz::close_abruptly(client);
  // The proxy takes its clients in turn: once a later one has been answered, this one has been taken in.
  const int later = fuzz::connect_loopback(uint16_t(the.proxy->port()));
  fuzz::send_all(later, "\x04");
  ::shutdown(later, SHUT_WR);
  fuzz::receive(later);
  fuzz::close_abruptly(later);
  fuzz::wait_for_threads(threads);
  SiteEnds ends;
  check_what_was_reached(the, ends);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& the = world();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  read_to_the_end(the, input);
  reset_at_once(the, input);
  return 0;
}
