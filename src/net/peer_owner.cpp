#include "net/peer_owner.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace qorvane::net {
namespace {

/// One end of a TCP connection as the kernel's tables key it.
struct End {
  int family = AF_INET;
  unsigned char address[16] = {};  ///< four bytes for IPv4
  uint16_t port = 0;               ///< in network order
};

/// The end that `address` names; an IPv4 address mapped into IPv6 reads as the IPv4 address it carries,
/// which is how the kernel finds the socket whichever family made it.
std::optional<End> end_of(const sockaddr_storage& address) {
  End end;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(end.address, &v4.sin_addr, 4);
    end.port = v4.sin_port;
    return end;
  }
  if (address.ss_family != AF_INET6) return std::nullopt;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  end.port = v6.sin6_port;
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    std::memcpy(end.address, v6.sin6_addr.s6_addr + 12, 4);
    return end;
  }
  end.family = AF_INET6;
  std::memcpy(end.address, v6.sin6_addr.s6_addr, 16);
  return end;
}

/// Both ends of a connected socket: the peer's, then ours.
std::optional<std::pair<End, End>> ends_of(int fd) {
  sockaddr_storage ours{};
  sockaddr_storage theirs{};
  socklen_t size = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &size) != 0) return std::nullopt;
  size = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &size) != 0) return std::nullopt;
  const auto mine = end_of(ours);
  const auto peer = end_of(theirs);
  if (!mine || !peer || mine->family != peer->family) return std::nullopt;
  return std::pair{*peer, *mine};
}

struct Found {
  uid_t uid = 0;
  uint64_t inode = 0;
};

class DiagSocket {
 public:
  DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;

  bool send(const inet_diag_req_v2& request, bool dump) {
    if (fd_ < 0) return false;
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } message{};
    message.header = {.nlmsg_len = sizeof message,
                      .nlmsg_type = SOCK_DIAG_BY_FAMILY,
                      .nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0)),
                      .nlmsg_seq = 0,
                      .nlmsg_pid = 0};
    message.request = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0;
  }

  /// Hands each answer to `each` until the kernel is done: false when it failed or fell silent, and
  /// `missing` set when it said that there is no such socket.
  template <class Each>
  bool receive(Each each, bool* missing = nullptr) {
    alignas(nlmsghdr) char buffer[16384];
    while (true) {
      pollfd answer{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&answer, 1, 1000) <= 0) return false;
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < ssize_t(sizeof(nlmsghdr))) return false;
      auto left = static_cast<unsigned>(got);
      for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, left);
           header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_type == NLMSG_DONE) return true;
        if (header->nlmsg_type == NLMSG_ERROR) {
          const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
          const bool absent = header->nlmsg_len >= NLMSG_LENGTH(sizeof *error) && error->error == -ENOENT;
          if (missing) *missing = absent;
          return absent;
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
          return false;
        if (!each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header)))) return true;
      }
    }
  }

 private:
  int fd_;
};

inet_diag_req_v2 request_for(int family) {
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<uint8_t>(family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

/// The socket at `local` connected to `remote`, asked of the kernel directly. No answer at all (no socket
/// diagnostics here) is an error; a socket that is not there is no value.
std::optional<std::optional<Found>> by_diagnostics(const End& local, const End& remote) {
  DiagSocket link;
  inet_diag_req_v2 request = request_for(local.family);
  request.idiag_states = ~0U;
  request.id.idiag_sport = local.port;
  request.id.idiag_dport = remote.port;
  std::memcpy(request.id.idiag_src, local.address, sizeof local.address);
  std::memcpy(request.id.idiag_dst, remote.address, sizeof remote.address);
  if (!link.send(request, false)) return std::nullopt;
  std::optional<Found> found;
  bool missing = false;
  const bool answered = link.receive(
      [&](const inet_diag_msg& message) {
        found = Found{message.idiag_uid, message.idiag_inode};
        return false;
      },
      &missing);
  if (!answered) return std::nullopt;
  return found;
}

/// How the kernel's tables of TCP sockets write an address and port: each four bytes of the address as one
/// native word in hexadecimal, then the port.
std::string table_spelling(const End& end, bool as_mapped) {
  std::string text;
  char word_text[16];
  const auto add_word = [&](const unsigned char* bytes) {
    uint32_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    std::snprintf(word_text, sizeof word_text, "%08X", word);
    text += word_text;
  };
  if (as_mapped) {
    const unsigned char zero[4] = {};
    const unsigned char mark[4] = {0, 0, 0xFF, 0xFF};
    add_word(zero);
    add_word(zero);
    add_word(mark);
  }
  for (int at = 0; at < (end.family == AF_INET6 ? 16 : 4); at += 4) add_word(end.address + at);
  std::snprintf(word_text, sizeof word_text, ":%04X", ntohs(end.port));
  return text + word_text;
}

/// The socket at `local` connected to `remote`, from the kernel's tables, which take a while to write on a
/// busy machine. A client of IPv6 that came through an IPv4-mapped address is in the second.
std::optional<Found> from_tables(const End& local, const End& remote) {
  for (const bool mapped : {false, true}) {
    if (local.family == AF_INET6 && mapped) break;
    const std::string from_text = table_spelling(local, mapped);
    const std::string to_text = table_spelling(remote, mapped);
    std::ifstream table(mapped || local.family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, from, to, state, queues, timer, retransmits, timeout;
      Found found;
      if (fields >> slot >> from >> to && from == from_text && to == to_text &&
          fields >> state >> queues >> timer >> retransmits >> found.uid >> timeout >> found.inode)
        return found;
    }
  }
  return std::nullopt;
}

std::optional<Found> peer_socket(int fd) {
  const auto ends = ends_of(fd);
  if (!ends) return std::nullopt;
  const auto& [peer, mine] = *ends;
  if (const auto asked = by_diagnostics(peer, mine)) return *asked;
  return from_tables(peer, mine);
}

}  // namespace

std::optional<uid_t> peer_uid(int fd) {
  const auto found = peer_socket(fd);
  if (!found) return std::nullopt;
  return found->uid;
}

bool peer_trusted(int fd) {
  const std::optional<uid_t> uid = peer_uid(fd);
  return uid && (*uid == ::getuid() || *uid == 0);
}

bool served_by_own_account(int fd) { return peer_uid(fd) == ::getuid(); }

std::optional<uint64_t> peer_inode(int fd) {
  const auto found = peer_socket(fd);
  if (!found) return std::nullopt;
  return found->inode;
}

std::vector<ListeningSocket> listeners_on(uint16_t port) {
  std::vector<ListeningSocket> found;
  for (const int family : {AF_INET, AF_INET6}) {
    DiagSocket link;
    inet_diag_req_v2 request = request_for(family);
    request.idiag_states = 1U << TCP_LISTEN;
    if (!link.send(request, true)) continue;
    link.receive([&](const inet_diag_msg& message) {
      if (ntohs(message.id.idiag_sport) == port) found.push_back({message.idiag_uid, message.idiag_inode});
      return true;
    });
  }
  return found;
}

bool process_holds_socket(pid_t pid, uint64_t inode) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* entries = ::opendir(folder.c_str());
  if (!entries) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool held = false;
  while (const dirent* entry = ::readdir(entries)) {
    char target[64];
    const std::string link = folder + "/" + entry->d_name;
    const ssize_t size = ::readlink(link.c_str(), target, sizeof target);
    if (size > 0 && std::string_view(target, size_t(size)) == wanted) {
      held = true;
      break;
    }
  }
  ::closedir(entries);
  return held;
}

}  // namespace qorvane::net
