/*
 * Sorts socket addresses into classes and refuses those that a page or a fetch may not reach.
 * `check_url` parses the text, resolves the host and puts the results to `address_allowed` until
 * one is refused. That in turn rests on `classify`, which splits by family, and on the port. No
 * state is shared, but `check_url` blocks its thread while the name is resolved.
 */
#include "web/address_rule.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include "net/doors.hpp"
#include "net/url.hpp"

namespace qorvane::web {
namespace {

AddressClass classify_v4(uint32_t ip) {
  const auto in = [ip](uint32_t net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); };
  if (ip == 0xA9FEA9FE) return AddressClass::metadata;  // 169.254.169.254
  if (in(0x00000000, 8)) return AddressClass::unspecified;
  if (in(0x7F000000, 8)) return AddressClass::loopback;
  if (in(0xA9FE0000, 16)) return AddressClass::link_local;
  if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x64400000, 10) || in(0xC6120000, 15) ||
      in(0xE0000000, 4) || in(0xF0000000, 4)) {
    return AddressClass::private_address;  // also shared, benchmark, multicast and reserved space
  }
  return AddressClass::public_address;
}

AddressClass classify_v6(const in6_addr& address) {
  const uint8_t* b = address.s6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&address)) return AddressClass::loopback;
  if (IN6_IS_ADDR_UNSPECIFIED(&address)) return AddressClass::unspecified;
  if (IN6_IS_ADDR_V4MAPPED(&address) || IN6_IS_ADDR_V4COMPAT(&address)) {
    return classify_v4(uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15]);
  }
  // Compares the first four bytes, so the whole /32 counts as metadata. It must precede the 0xfc
  // test, which covers it too.
  if (b[0] == 0xfd && b[1] == 0x00 && b[2] == 0x0e && b[3] == 0xc2) return AddressClass::metadata;  // fd00:ec2::254
  // The mask keeps the top two bits of the second byte, so fe80 to febf match.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressClass::link_local;
  if ((b[0] & 0xfe) == 0xfc || b[0] == 0xff) return AddressClass::private_address;
  if (b[0] == 0x20 && b[1] == 0x02) {  // 6to4 carries an IPv4 address
    return classify_v4(uint32_t(b[2]) << 24 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 8 | b[5]);
  }
  return AddressClass::public_address;
}

std::string_view describe(AddressClass kind) {
  switch (kind) {
    case AddressClass::loopback:
      return "a loopback address";
    case AddressClass::private_address:
      return "a private address";
    case AddressClass::link_local:
      return "a link-local address";
    case AddressClass::metadata:
      return "a cloud metadata address";
    case AddressClass::unspecified:
      return "an unspecified address";
    case AddressClass::public_address:
      break;
  }
  return "a public address";
}

uint16_t port_of(const sockaddr& address) {
  if (address.sa_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, &address, sizeof v4);
    return ntohs(v4.sin_port);
  }
  if (address.sa_family == AF_INET6) {
    sockaddr_in6 v6;
    // Reads more than a bare `sockaddr` holds, so the reference must be the head of a full
    // `sockaddr_in6`.
    std::memcpy(&v6, &address, sizeof v6);
    return ntohs(v6.sin6_port);
  }
  return 0;
}

}  // namespace

AddressClass classify(const sockaddr& address) {
  if (address.sa_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, &address, sizeof v4);
    return classify_v4(ntohl(v4.sin_addr.s_addr));
  }
  if (address.sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &address, sizeof v6);
    return classify_v6(v6.sin6_addr);
  }
  // Any other family lands in a class that `address_allowed` refuses.
  return AddressClass::unspecified;
}

bool address_allowed(const sockaddr& address, bool allow_local) {
  const AddressClass kind = classify(address);
  if (kind == AddressClass::public_address) return true;
  // `allow_local` opens loopback alone; private and link-local addresses stay refused.
  if (!allow_local || kind != AddressClass::loopback) return false;
  // The program's own doors let in what comes from its account, and a page or a fetch would come from it.
  const uint16_t port = port_of(address);
  return port == 0 || !net::program_door(port);
}

std::string check_url(std::string_view text, bool allow_local) {
  const auto url = net::Url::parse(text);
  if (!url || !url->is_http()) return "only http and https addresses can be opened";
  if (url->host.empty()) return "the address names no host";
  // The family stays unspecified, so both IPv4 and IPv6 results come back. The socket type keeps
  // an address from being listed once for each type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // Passed to the lookup so that every result carries the port, which `address_allowed` reads from
  // it.
  const std::string port = std::to_string(url->port.value_or(url->scheme == "https" ? 443 : 80));
  if (const int code = ::getaddrinfo(url->host.c_str(), port.c_str(), &hints, &found); code != 0) {
    return fmt::format("cannot resolve {}: {}", url->host, ::gai_strerror(code));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, ::freeaddrinfo);
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    // One refused address refuses the host, even when others pass, since a connection might use
    // any of them.
    if (address_allowed(*entry->ai_addr, allow_local)) continue;
    const AddressClass kind = classify(*entry->ai_addr);
    const bool loopback = kind == AddressClass::loopback;
    // With local access on, a loopback address can have failed on its port alone.
    if (loopback && allow_local) {
      return fmt::format("port {} of {} is one of this program's own, which no page and no fetch may reach", port,
                         url->host);
    }
    return fmt::format("{} resolves to {}, which is refused{}", url->host, describe(kind),
                       loopback ? " unless local access is allowed" : "");
  }
  return {};
}

}  // namespace qorvane::web
