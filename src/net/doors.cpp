#include "net/doors.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

#include "base/files.hpp"
#include "base/process.hpp"
#include "net/peer_owner.hpp"

namespace qorvane::net {
namespace {

std::mutex helpers_mutex;
std::multiset<uint16_t> helper_ports;
std::set<uint64_t> own_doors;  ///< the inodes of this process's listeners, under `helpers_mutex`

bool helper_port(uint16_t port) {
  const std::lock_guard lock(helpers_mutex);
  return helper_ports.contains(port);
}

bool own_door(const std::vector<ListeningSocket>& listening) {
  const std::lock_guard lock(helpers_mutex);
  return std::ranges::any_of(listening, [](const ListeningSocket& socket) { return own_doors.contains(socket.inode); });
}

/// The other processes that run this program's executable, or ran it before an update replaced it: this one's
/// doors are noted as they open.
std::vector<pid_t> program_processes() {
  const Path ours = executable_of(::getpid());
  const pid_t self = ::getpid();
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, ::isdigit)) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (pid != self && executable_of(pid) == ours) found.push_back(pid);
  }
  return found;
}

}  // namespace

void note_helper_port(uint16_t port) {
  const std::lock_guard lock(helpers_mutex);
  helper_ports.insert(port);
}

void forget_helper_port(uint16_t port) {
  const std::lock_guard lock(helpers_mutex);
  if (const auto found = helper_ports.find(port); found != helper_ports.end()) helper_ports.erase(found);
}

void note_door(int listener) {
  struct stat status{};
  if (::fstat(listener, &status) != 0) return;
  const std::lock_guard lock(helpers_mutex);
  own_doors.insert(status.st_ino);
}

bool program_door(uint16_t port) {
  if (helper_port(port)) return true;
  const std::vector<ListeningSocket> listening = listeners_on(port);
  if (listening.empty()) return false;
  if (own_door(listening)) return true;
  // A listening socket keeps its holder, and its inode is never given to another while the machine runs:
  // what was found of it holds, and a page's many requests to one server look through the processes once.
  static std::mutex judged_mutex;
  static std::map<uint64_t, bool> judged;
  {
    const std::lock_guard lock(judged_mutex);
    if (std::ranges::all_of(listening, [&](const ListeningSocket& socket) { return judged.contains(socket.inode); })) {
      return std::ranges::any_of(listening, [&](const ListeningSocket& socket) { return judged[socket.inode]; });
    }
  }
  bool door = false;
  std::map<uint64_t, bool> found;
  const std::vector<pid_t> processes = program_processes();
  for (const ListeningSocket& socket : listening) {
    found[socket.inode] =
        std::ranges::any_of(processes, [&](pid_t pid) { return process_holds_socket(pid, socket.inode); });
    door = door || found[socket.inode];
  }
  const std::lock_guard lock(judged_mutex);
  if (judged.size() > 4096) judged.clear();
  judged.merge(found);
  return door;
}

}  // namespace qorvane::net
