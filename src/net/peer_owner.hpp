#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

/// Who is on the other end of a loopback connection, asked of the kernel rather than of anything the peer
/// says. Every socket that the program listens on lets a connection in only through `peer_trusted`, before
/// it reads a byte of it. This file needs nothing beyond the C library, so that the guard loaded into the
/// helpers the program starts is built from it too.
namespace qorvane::net {

/// The account that owns the socket at the other end of the connected TCP socket `fd`, of either address
/// family; no value when the peer is not on this machine or the kernel knows no such socket.
std::optional<uid_t> peer_uid(int fd);

/// Whether the peer of `fd` belongs to the program's own account or to root: the one rule of every door.
bool peer_trusted(int fd);

/// Whether the server that `fd` is connected to belongs to the program's own account, root excluded: the one
/// rule of every connection that hands a server what only the program's own may see (a helper's port, another
/// instance's endpoint, the user's own servers). A port that a helper or an instance left when it ended may be
/// taken by anybody.
bool served_by_own_account(int fd);

/// The inode of the socket at the other end of `fd`, which names the process that holds it.
std::optional<uint64_t> peer_inode(int fd);

/// A socket that listens for TCP connections on a port of this machine.
struct ListeningSocket {
  uid_t uid = 0;
  uint64_t inode = 0;
};

/// Every socket that listens on `port`, on any address of either family.
std::vector<ListeningSocket> listeners_on(uint16_t port);

/// Whether the process `pid` holds the socket with that inode (among its open descriptors).
bool process_holds_socket(pid_t pid, uint64_t inode);

}  // namespace qorvane::net
