#include "safety/install_updates.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <set>

#include "base/clock.hpp"
#include "base/data.hpp"
#include "base/file_hash.hpp"
#include "base/json.hpp"
#include "base/memory_file.hpp"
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

constexpr const char* record_name = "qorvane-update-record";
/// The most that a record may hold: every name of an install, with its digest, many times over.
constexpr size_t most_record_bytes = size_t{64} << 20;

}  // namespace

Json record_json(const UpdateRecord& record) {
  Json entries = Json::object();
  for (const auto& [path, digest] : record.entries) entries.set(path, digest ? Json(*digest) : Json());
  Json replaced = Json::array();
  for (const std::string& each : record.replaced) replaced.push_back(each);
  return Json::object({{"entries", entries}, {"replaced", replaced}});
}

std::optional<UpdateRecord> record_from_json(const Json& parsed) {
  if (!parsed.has("entries") || !parsed.has("replaced")) return std::nullopt;
  UpdateRecord record;
  for (const auto& [path, digest] : parsed["entries"].members())
    record.entries[path] = digest.is_null() ? std::nullopt : std::optional<std::string>(digest.text());
  for (const Json& each : parsed["replaced"].items()) record.replaced.push_back(each.text());
  return record;
}

Fd publish_update_record(const UpdateRecord& record) {
  return sealed_memory_file(record_name, record_json(record).dump());
}

std::optional<UpdateRecord> update_record_of(pid_t holder) {
  for (const std::string& text : sealed_memory_files_of(holder, record_name, most_record_bytes))
    if (auto record = record_from_json(Json::parse_or_null(text))) return record;
  return std::nullopt;
}

namespace {

bool covers(const std::string& whole, const std::string& name) {
  return name == whole || name.starts_with(whole + "/");
}

}  // namespace

std::optional<std::string> departs_from(const UpdateRecord& record, const Path& prefix,
                                        const std::vector<std::string>& left) {
  const auto left_alone = [&](const std::string& name) {
    return std::ranges::any_of(left, [&](const std::string& each) { return covers(each, name); });
  };
  std::set<std::string, std::less<>> seen;
  // What a name holds: a file's digest, a folder's nothing; false for anything else.
  const auto matches = [&](const std::string& name, const Path& path, const struct stat& status) {
    const auto recorded = record.entries.find(name);
    if (recorded == record.entries.end()) return false;
    seen.insert(name);
    if (S_ISDIR(status.st_mode)) return !recorded->second;
    return S_ISREG(status.st_mode) && recorded->second && sha256_file_hex(path) == recorded->second;
  };
  for (const std::string& whole : record.replaced) {
    const Path top = prefix / whole;
    struct stat status{};
    if (::lstat(top.c_str(), &status) != 0 || !matches(whole, top, status)) return whole;
    if (!S_ISDIR(status.st_mode)) continue;
    std::error_code error;
    for (fs::recursive_directory_iterator at(top, fs::directory_options::none, error), end; !error && at != end;
         at.increment(error)) {
      std::string name = whole + "/" + relative_path(at->path(), top).generic_string();
      if (left_alone(name)) {
        at.disable_recursion_pending();
        continue;
      }
      if (::lstat(at->path().c_str(), &status) != 0 || !matches(name, at->path(), status)) return name;
    }
    if (error) return whole;
    for (const auto& [name, digest] : record.entries)
      if (covers(whole, name) && !left_alone(name) && !seen.contains(name)) return name;
  }
  return std::nullopt;
}

namespace {

constexpr uint32_t changes = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                             IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
/// A file's own watch: every change of it, through whichever name, and every open, which may begin a write.
constexpr uint32_t file_changes = IN_OPEN | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

/// Whether the kernel tells a file's watch of every open of it, whatever made it (an `io_uring` open, an open by
/// handle), as it does from 6.12 on; before, not every way of opening a file was sure to reach its watch.
bool every_open_is_told() {
  utsname system{};
  if (::uname(&system) != 0) return false;
  unsigned major = 0;
  unsigned minor = 0;
  if (std::sscanf(system.release, "%u.%u", &major, &minor) != 2) return false;  // NOLINT(cert-err34-c)
  return major > 6 || (major == 6 && minor >= 12);
}

/// Whether something has the file open for writing now, which a shared mapping that writes keeps open too: the
/// kernel grants a read lease, given back at once, only where nothing has. A writer that opened in that moment would
/// break it, and the break would be signalled with SIGIO, which ends this process: SIGCONT is asked for instead,
/// which does nothing to a process that runs. None where no lease can be had (another's file, a file system
/// without them).
std::optional<bool> writer_open(int file) {
  if (::fcntl(file, F_SETSIG, SIGCONT) != 0) return std::nullopt;
  if (::fcntl(file, F_SETLEASE, F_RDLCK) != 0) {
    if (errno == EAGAIN) return true;
    return std::nullopt;
  }
  ::fcntl(file, F_SETLEASE, F_UNLCK);
  return false;
}

/// How often a file that something holds open for writing is looked at while it does.
constexpr Seconds writer_interval = 100ms;

struct Added {
  int descriptor = -1;
  Inode inode;
  Fd opened;  ///< the file as it was watched, opened before its watch began
};

/// Watches the very file or folder that `path` names now, which its descriptor pins down.
std::optional<Added> add_watch(int notices, const char* path, bool file) {
  Fd opened(::open(path, (file ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC));
  struct stat status{};
  if (!opened || ::fstat(opened.get(), &status) != 0 || (file && !S_ISREG(status.st_mode))) return std::nullopt;
  const int descriptor = ::inotify_add_watch(notices, fmt::format("/proc/self/fd/{}", opened.get()).c_str(),
                                             file ? file_changes : changes);
  if (descriptor < 0) return std::nullopt;
  return Added{.descriptor = descriptor, .inode = {status.st_dev, status.st_ino}, .opened = std::move(opened)};
}

}  // namespace

InstallWatch::InstallWatch()
    : notices_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
      mounts_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)),
      may_skip_(notices_ && mounts_ && every_open_is_told()) {}

void InstallWatch::watch(const std::vector<Path>& whole, const std::vector<Path>& beside,
                         const std::vector<std::pair<std::string, Inode>>& files) {
  if (!notices_) return;
  std::map<int, Watched> now;
  std::set<Inode> folders;
  {
    // Under the lock, so that no notice of a new watch is read before it is known.
    const std::lock_guard lock(mutex_);
    const auto add = [&](const Path& folder, bool all) {
      const auto added = add_watch(notices_.get(), folder.c_str(), false);
      if (!added) return;
      Watched& entry = now[added->descriptor];
      entry.whole = entry.whole || all;
      entry.inode = added->inode;
      folders.insert(added->inode);
      // A folder watched from now on may have changed before: no look may skip it until it has looked again.
      if (!watched_.contains(added->descriptor)) ++disturbances_;
    };
    for (const Path& folder : whole) add(folder, true);
    for (const Path& folder : beside) add(folder, false);
    for (auto& [descriptor, entry] : now) watched_.insert_or_assign(descriptor, entry);
  }
  std::map<Inode, int> files_watched;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [descriptor, entry] : watched_)
      if (entry.file) files_watched.emplace(entry.inode, descriptor);
  }
  for (const auto& [path, inode] : files) {
    // One file at a time, so that a look waits for no more than one.
    const std::lock_guard lock(mutex_);
    if (const auto known = files_watched.find(inode); known != files_watched.end()) {
      now.insert({known->second, watched_.at(known->second)});
      continue;
    }
    auto added = add_watch(notices_.get(), path.c_str(), true);
    if (!added) continue;
    const Watched entry{.file = true, .inode = added->inode, .path = path};
    now[added->descriptor] = entry;
    watched_.insert_or_assign(added->descriptor, entry);
    files_watched.emplace(added->inode, added->descriptor);
    ++disturbances_;
    // Its descriptor was opened before its watch began, so that this open leaves it quiet; one that something
    // holds open for writing is looked at while it does, with this descriptor.
    const std::optional<bool> writer = added->inode == inode ? writer_open(added->opened.get()) : std::optional<bool>();
    if (writer == false) quiet_.insert(inode);
    if (writer == true) {
      opened_.insert(added->descriptor);
      checkers_[added->descriptor] = std::move(added->opened);
    }
  }
  const std::lock_guard lock(mutex_);
  for (const auto& [descriptor, entry] : watched_) {
    if (now.contains(descriptor)) continue;
    ::inotify_rm_watch(notices_.get(), descriptor);
    if (entry.file) quiet_.erase(entry.inode);
    if (entry.file) without_writer_.erase(entry.inode);
    opened_.erase(descriptor);
    checkers_.erase(descriptor);
  }
  watched_ = std::move(now);
  folders_ = std::move(folders);
}

/// Beside the held folders, only the program's own names: its executable and its folders, and what an update makes
/// of them (`qorvane-cli.new`, `.qorvane.old-…`, `.qorvane-update-…`). The rest of a shared `bin` or `share`
/// changes all day. A file's own watch counts each change but an open.
bool InstallWatch::counts(const Watched& watched, std::string_view name) const {
  return watched.whole || watched.file || contains(name, "qorvane") || name == executable_path().filename().native();
}

void InstallWatch::read_notices() {
  // Left as it is: every look reads the notices, and the kernel fills what it gives.
  alignas(inotify_event) std::array<char, 16384> buffer;
  for (ssize_t got = 0; (got = ::read(notices_.get(), buffer.data(), buffer.size())) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        quiet_.clear();
        without_writer_.clear();
        ++disturbances_;
        counted_ = true;
        continue;
      }
      const auto found = watched_.find(event->wd);
      if (found == watched_.end()) continue;  // a watch that was taken away
      const Watched& watched = found->second;
      if (watched.file) quiet_.erase(watched.inode);
      if (watched.file) without_writer_.erase(watched.inode);
      if (watched.file && (event->mask & IN_OPEN) != 0) opened_.insert(event->wd);
      // An open changes nothing by itself: the file is looked at from now on.
      if (watched.file && (event->mask & ~(IN_OPEN | IN_ISDIR)) == 0) continue;
      ++disturbances_;
      if (counts(watched, std::string_view(event->len > 0 ? event->name : ""))) counted_ = true;
    }
  }
  // A mount over a name of the install raises no notice of its own; the table's change is told once to each poll,
  // and is looked at as soon as it is made.
  pollfd mounts{mounts_.get(), POLLPRI, 0};
  if (!mounts_) {
    ++disturbances_;
  } else if (::poll(&mounts, 1, 0) != 0 && mounts.revents != 0) {
    ++disturbances_;
    counted_ = true;
  }
}

bool InstallWatch::writer_may_be_open() {
  bool may = false;
  for (auto at = opened_.begin(); at != opened_.end();) {
    const auto found = watched_.find(*at);
    if (found == watched_.end()) {
      checkers_.erase(*at);
      at = opened_.erase(at);
      continue;
    }
    Fd& checker = checkers_[*at];
    if (!checker) {
      Fd file(::open(found->second.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
      struct stat status{};
      if (file && ::fstat(file.get(), &status) == 0 && Inode{status.st_dev, status.st_ino} == found->second.inode)
        checker = std::move(file);
    }
    // A file that its name no longer leads to has moved, which its watches tell of; one where no lease can be had
    // is looked at as before, at each look.
    const std::optional<bool> writer = checker ? writer_open(checker.get()) : std::nullopt;
    if (writer.value_or(false)) {
      may = true;
      ++at;
    } else {
      if (writer == false) without_writer_.insert(found->second.inode);
      at = opened_.erase(at);
    }
  }
  return may;
}

bool InstallWatch::wait() {
  if (!notices_) return false;
  // A file opened since it was last found without a writer may be written through a shared mapping, which raises
  // no notice: while it is held open for writing, a look comes at each interval.
  std::optional<Deadline> check_at;
  while (true) {
    int timeout = -1;
    {
      const std::lock_guard lock(mutex_);
      // A look may have read what woke this wait; what counted is kept for it.
      read_notices();
      if (check_at && check_at->expired()) {
        check_at.reset();
        if (writer_may_be_open()) {
          ++disturbances_;
          counted_ = true;
        }
      }
      if (std::exchange(counted_, false)) return true;
      if (!opened_.empty()) {
        if (!check_at) check_at.emplace(writer_interval);
        timeout = check_at->poll_millis();
      }
    }
    // The mount table's file tells a change as a priority event, once for each change, while it stays open.
    std::array<pollfd, 2> ready{{{notices_.get(), POLLIN, 0}, {mounts_.get(), POLLPRI, 0}}};
    if (::poll(ready.data(), mounts_ ? 2 : 1, timeout) < 0 && errno != EINTR) return false;
    if ((ready[1].revents & (POLLPRI | POLLERR)) != 0) {
      const std::lock_guard lock(mutex_);
      ++disturbances_;
      counted_ = true;
    }
  }
}

std::optional<uint64_t> InstallWatch::disturbances() {
  if (!may_skip_) return std::nullopt;
  const std::lock_guard lock(mutex_);
  read_notices();
  return disturbances_;
}

std::set<Inode> InstallWatch::without_writer() {
  const std::lock_guard lock(mutex_);
  read_notices();
  return without_writer_;
}

void InstallWatch::quiet_again(const std::vector<Inode>& files) {
  const std::lock_guard lock(mutex_);
  // An open whose notice has come since the look began leaves its file as it is.
  read_notices();
  for (const Inode& file : files) {
    if (without_writer_.erase(file) > 0) quiet_.insert(file);
  }
}

bool InstallWatch::quiet(Inode file) {
  const std::lock_guard lock(mutex_);
  return quiet_.contains(file);
}

bool InstallWatch::watches_folder(Inode folder) {
  const std::lock_guard lock(mutex_);
  return folders_.contains(folder);
}

}  // namespace qorvane::safety::store_guard
