#include "safety/install_updates.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>

#include "base/data.hpp"
#include "base/text.hpp"

namespace qorvane::safety::store_guard {

Path install_prefix() { return executable_path().parent_path().parent_path(); }

/// A line of `/proc/locks` reads `1: FLOCK  ADVISORY  WRITE 4711 fd:00:1234 0 EOF`: the process, then the device
/// (its numbers in hex) and the inode of the file. A process that waits for a lock is a line of its own, marked
/// `->`, and holds nothing.
std::optional<pid_t> update_lock_holder(const Path& prefix) {
  struct stat folder{};
  if (::stat(prefix.c_str(), &folder) != 0) return std::nullopt;
  const std::string file = fmt::format("{:x}:{:x}:{}", ::major(folder.st_dev), ::minor(folder.st_dev), folder.st_ino);
  const std::string file_padded =
      fmt::format("{:02x}:{:02x}:{}", ::major(folder.st_dev), ::minor(folder.st_dev), folder.st_ino);
  for (const std::string& line : split_lines(try_read_bytes("/proc/locks", 1 << 20).value_or(""))) {
    const Strings fields = split_words(line);
    if (fields.size() < 6 || fields[1] != "FLOCK" || fields[3] != "WRITE") continue;
    if (fields[5] != file && fields[5] != file_padded) continue;
    const auto pid = parse_int(fields[4]);
    if (pid && *pid > 0) return static_cast<pid_t>(*pid);
  }
  return std::nullopt;
}

bool wait_for_update_to_end(const Path& prefix) {
  const Fd folder(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return false;
  // A shared lock is granted once the exchange's exclusive one has gone, and is given back at once.
  while (::flock(folder.get(), LOCK_SH) != 0) {
    if (errno != EINTR) return false;
  }
  ::flock(folder.get(), LOCK_UN);
  return true;
}

namespace {

constexpr uint32_t changes = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                             IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

InstallWatch::InstallWatch()
    : notices_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
      mounts_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}

void InstallWatch::watch(const std::vector<Path>& whole, const std::vector<Path>& beside) {
  if (!notices_) return;
  std::map<int, Watched> now;
  const auto add = [&](const Path& folder, bool all) {
    const int descriptor = ::inotify_add_watch(notices_.get(), folder.c_str(), changes);
    if (descriptor < 0) return;
    Watched& entry = now[descriptor];
    entry.folder = folder;
    entry.whole = entry.whole || all;
  };
  for (const Path& folder : whole) add(folder, true);
  for (const Path& folder : beside) add(folder, false);
  for (const auto& [descriptor, entry] : watched_)
    if (!now.contains(descriptor)) ::inotify_rm_watch(notices_.get(), descriptor);
  watched_ = std::move(now);
}

/// Beside the held folders, only the program's own names: its executable and its folders, and what an update makes
/// of them (`qorvane-cli.new`, `.qorvane.old-…`, `.qorvane-update-…`). The rest of a shared `bin` or `share`
/// changes all day.
bool InstallWatch::counts(int descriptor, std::string_view name) const {
  const auto found = watched_.find(descriptor);
  if (found == watched_.end()) return false;
  return found->second.whole || contains(name, "qorvane") || name == executable_path().filename().native();
}

bool InstallWatch::wait() {
  if (!notices_) return false;
  alignas(inotify_event) std::array<char, 16384> buffer{};
  bool counted = false;
  while (!counted) {
    // The mount table's file tells a change as a priority event, once for each change, while it stays open.
    std::array<pollfd, 2> ready{{{notices_.get(), POLLIN, 0}, {mounts_.get(), POLLPRI, 0}}};
    if (::poll(ready.data(), mounts_ ? 2 : 1, -1) < 0 && errno != EINTR) return false;
    if ((ready[1].revents & (POLLPRI | POLLERR)) != 0) counted = true;
    // Every notice that has come is read, so that one look answers them all.
    for (ssize_t got = 0; (got = ::read(notices_.get(), buffer.data(), buffer.size())) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        const std::string_view name(event->len > 0 ? event->name : "");
        if ((event->mask & IN_Q_OVERFLOW) != 0 || counts(event->wd, name)) counted = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
  return true;
}

}  // namespace qorvane::safety::store_guard
