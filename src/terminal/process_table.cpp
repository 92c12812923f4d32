#include "terminal/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace qorvane::terminal {
namespace {

/// `fields` starts at field 3, after the command name.
template <class Number>
bool read_field(std::string_view fields, int number, Number& value) {
  for (int field = 3; field < number; ++field) {
    const size_t blank = fields.find(' ');
    if (blank == fields.npos) return false;
    fields.remove_prefix(blank + 1);
  }
  return std::from_chars(fields.data(), fields.data() + fields.size(), value).ec == std::errc();
}

/// Reads `/proc/<pid>/stat` into `buffer`, relative to `proc` when it is an open `/proc`. Allocates nothing.
std::optional<std::string_view> read_stat(int proc, pid_t pid, std::array<char, 1024>& buffer) {
  std::array<char, 32> path{};
  if (proc == AT_FDCWD) {
    fmt::format_to_n(path.data(), path.size() - 1, "/proc/{}/stat", pid);
  } else {
    fmt::format_to_n(path.data(), path.size() - 1, "{}/stat", pid);
  }
  const Fd file(::openat(proc, path.data(), O_RDONLY | O_CLOEXEC));
  const ssize_t size = file ? ::read(file.get(), buffer.data(), buffer.size()) : 0;
  if (size <= 0) return std::nullopt;
  return std::string_view(buffer.data(), static_cast<size_t>(size));
}

/// The command name may itself hold blanks and parentheses. `program` is left out unless asked for.
bool parse_stat(std::string_view record, ProcessRecord& process, bool with_program) {
  const size_t name_start = record.find('(');
  const size_t name_end = record.rfind(") ");
  if (name_start == record.npos || name_end == record.npos || name_end < name_start) return false;
  const std::string_view fields = record.substr(name_end + 2);
  if (fields.empty()) return false;
  process.state = fields[0];
  if (!read_field(fields, 4, process.parent) || !read_field(fields, 5, process.group) ||
      !read_field(fields, 6, process.session) || !read_field(fields, 22, process.start)) {
    return false;
  }
  if (with_program) process.program = record.substr(name_start + 1, name_end - name_start - 1);
  return true;
}

}  // namespace

std::optional<ProcessStat> process_stat(pid_t pid) {
  std::array<char, 1024> buffer{};
  const auto record = read_stat(AT_FDCWD, pid, buffer);
  ProcessRecord process;
  if (!record || !parse_stat(*record, process, false) || process.state == 'Z') return std::nullopt;
  return ProcessStat{.parent = process.parent, .group = process.group, .start = process.start};
}

std::vector<ProcessRecord> list_processes() {
  std::vector<ProcessRecord> found;
  const Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* const entries = proc ? ::fdopendir(::dup(proc.get())) : nullptr;
  if (!entries) return found;
  std::array<char, 1024> buffer{};
  while (const dirent* entry = ::readdir(entries)) {
    ProcessRecord process;
    const std::string_view name(entry->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), process.pid).ec != std::errc() || process.pid <= 0)
      continue;
    const auto record = read_stat(proc.get(), process.pid, buffer);
    if (record && parse_stat(*record, process, true)) found.push_back(std::move(process));
  }
  ::closedir(entries);
  return found;
}

namespace {

/// Every process below `root` from every process's record, for a kernel that keeps no lists of children.
std::vector<ProcessRecord> scan_below(pid_t root) {
  std::vector<ProcessRecord> found;
  std::multimap<pid_t, ProcessRecord> by_parent;
  for (ProcessRecord& process : list_processes()) by_parent.emplace(process.parent, std::move(process));
  for (std::vector<pid_t> level{root}; !level.empty();) {
    std::vector<pid_t> next;
    for (const pid_t parent : level) {
      for (auto [at, end] = by_parent.equal_range(parent); at != end; ++at) {
        next.push_back(at->second.pid);
        found.push_back(at->second);
      }
    }
    level = std::move(next);
  }
  return found;
}

/// The numbers in a directory of `/proc`, relative to the open `proc`, in the order the kernel gives them (for a
/// process's threads, the order they were started in). Empty once it is gone.
void numbered_entries(int proc, const char* path, std::vector<pid_t>& into) {
  into.clear();
  const int directory = ::openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* const entries = directory >= 0 ? ::fdopendir(directory) : nullptr;
  if (!entries) {
    if (directory >= 0) ::close(directory);
    return;
  }
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name(entry->d_name);
    pid_t number = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), number).ec == std::errc() && number > 0)
      into.push_back(number);
  }
  ::closedir(entries);
}

/// Adds the pids in a thread's list of children to `into`. A list too long for one read is read on.
void add_children(int proc, pid_t pid, pid_t thread, std::vector<pid_t>& into) {
  std::array<char, 48> path{};
  fmt::format_to_n(path.data(), path.size() - 1, "{}/task/{}/children", pid, thread);
  const Fd file(::openat(proc, path.data(), O_RDONLY | O_CLOEXEC));
  if (!file) return;
  std::array<char, 512> buffer{};
  size_t kept = 0;  // the start of a number that the last read cut
  for (ssize_t size = 0; (size = ::read(file.get(), buffer.data() + kept, buffer.size() - kept)) > 0;) {
    const size_t end = kept + static_cast<size_t>(size);
    size_t at = 0;
    for (size_t blank = 0; (blank = std::string_view(buffer.data(), end).find(' ', at)) != std::string_view::npos;
         at = blank + 1) {
      pid_t child = 0;
      if (std::from_chars(buffer.data() + at, buffer.data() + blank, child).ec == std::errc() && child > 0)
        into.push_back(child);
    }
    kept = end - at;
    std::memmove(buffer.data(), buffer.data() + at, kept);
  }
  pid_t last = 0;  // the kernel ends each with a blank, but a last one without is taken too
  if (kept > 0 && std::from_chars(buffer.data(), buffer.data() + kept, last).ec == std::errc() && last > 0)
    into.push_back(last);
}

/// One reading of the tree below a process, top down: each process in it, and the threads of each process read
/// (the root's first).
struct Reading {
  std::vector<ProcessRecord> found;
  std::vector<std::vector<pid_t>> threads;

  /// The same processes, where they were, each living or ended alike, and the same threads.
  bool operator==(const Reading& other) const {
    return threads == other.threads && std::ranges::equal(found, other.found, [](const auto& one, const auto& two) {
             return one.pid == two.pid && one.parent == two.parent && one.start == two.start &&
                    (one.state == 'Z') == (two.state == 'Z');
           });
  }
};

Reading read_tree(int proc, pid_t root) {
  Reading reading;
  std::array<char, 1024> buffer{};
  std::array<char, 24> path{};
  std::vector<pid_t> children;
  std::set<pid_t> in_tree{root};
  for (size_t at = 0; at <= reading.found.size(); ++at) {
    const pid_t parent = at == 0 ? root : reading.found[at - 1].pid;
    *fmt::format_to_n(path.data(), path.size() - 1, "{}/task", parent).out = '\0';
    std::vector<pid_t>& threads = reading.threads.emplace_back();
    numbered_entries(proc, path.data(), threads);
    children.clear();
    for (const pid_t thread : threads) add_children(proc, parent, thread, children);
    for (const pid_t child : children) {
      ProcessRecord process{.pid = child};
      const auto record = read_stat(proc, child, buffer);
      // Gone since, or a reused pid outside the tree: a child that moved after its list was read went up, to a
      // process of the tree read before it.
      if (!record || !parse_stat(*record, process, true) || !in_tree.contains(process.parent) ||
          !in_tree.insert(child).second)
        continue;
      reading.found.push_back(std::move(process));
    }
  }
  return reading;
}

}  // namespace

std::vector<ProcessRecord> list_descendants(pid_t root) {
  static const bool kernel_lists_children = is_file(fmt::format("/proc/{}/task/{}/children", getpid(), getpid()));
  if (!kernel_lists_children) return scan_below(root);
  const Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return {};
  // The threads' lists of children are read one at a time, and what moves meanwhile can be missed: the child of a
  // thread that ends goes to another thread of its process, and an orphan rises to the nearest subreaper above it
  // (this program is one), either of which may have been read already. A child moves only as a thread above it
  // ends, which changes what a reading sees, so the tree is read again until two readings in a row agree. Where
  // processes keep coming and going, the last of a few readings stands.
  constexpr int most_readings = 8;
  Reading last = read_tree(proc.get(), root);
  for (int reading = 1; reading < most_readings; ++reading) {
    Reading next = read_tree(proc.get(), root);
    if (next == last) break;
    last = std::move(next);
  }
  return std::move(last.found);
}

std::optional<int64_t> start_ticks(pid_t pid) {
  const auto stat = process_stat(pid);
  return stat ? std::optional(stat->start) : std::nullopt;
}

int64_t ticks_since_boot() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const int64_t per_second = sysconf(_SC_CLK_TCK);
  return (now.tv_sec * per_second) + (now.tv_nsec * per_second / 1'000'000'000);
}

int64_t boot_id() {
  const std::string stat = try_read_bytes("/proc/stat").value_or("");
  return parse_int(first_line(split_once(stat, "\nbtime ").second)).value_or(0);
}

std::vector<pid_t> group_members(pid_t pgid, int64_t leader_start) {
  std::vector<pid_t> members;
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return members;
  for (const Path& entry : list_dir("/proc")) {
    const auto pid = static_cast<pid_t>(parse_int(entry.filename().native()).value_or(0));
    const auto stat = pid > 0 ? process_stat(pid) : std::nullopt;
    if (stat && stat->group == pgid && stat->start >= leader_start) members.push_back(pid);
  }
  return members;
}

bool runs_this_executable(pid_t pid) {
  struct stat own{};
  struct stat other{};
  const std::string exe = fmt::format("/proc/{}/exe", pid);
  if (::stat("/proc/self/exe", &own) == 0 && ::stat(exe.c_str(), &other) == 0 && own.st_dev == other.st_dev &&
      own.st_ino == other.st_ino) {
    return true;
  }
  const auto gone = [](const std::string& link) {
    std::error_code error;
    return fs::read_symlink(link, error).native().ends_with(" (deleted)");
  };
  return (gone(exe) || gone("/proc/self/exe")) && executable_of(pid) == executable_of(::getpid());
}

namespace {

/// Whether descriptor `fd` of the process is its terminal (the device of its standard input).
bool is_its_terminal(pid_t pid, long long fd) {
  struct stat descriptor{};
  struct stat terminal{};
  return fd >= 0 && ::stat(fmt::format("/proc/{}/fd/{}", pid, fd).c_str(), &descriptor) == 0 &&
         ::stat(fmt::format("/proc/{}/fd/0", pid).c_str(), &terminal) == 0 && S_ISCHR(descriptor.st_mode) &&
         descriptor.st_rdev == terminal.st_rdev;
}

/// `size` bytes of the process's memory at `address`, as a call it is blocked in was handed them.
std::optional<std::string> memory_of(pid_t pid, unsigned long long address, size_t size) {
  const Fd memory(::open(fmt::format("/proc/{}/mem", pid).c_str(), O_RDONLY | O_CLOEXEC));
  std::string bytes(size, '\0');
  if (!memory || ::pread(memory.get(), bytes.data(), size, static_cast<off_t>(address)) != static_cast<ssize_t>(size))
    return std::nullopt;
  return bytes;
}

/// Whether the descriptors that a blocked poll or select waits on include the terminal; true where its memory cannot
/// be read.
bool watches_its_terminal(pid_t pid, int64_t call, const std::vector<unsigned long long>& arguments) {
  constexpr size_t most_descriptors = 1024;
  if (call == SYS_poll || call == SYS_ppoll) {
    const size_t count = std::min<size_t>(arguments[1], most_descriptors);
    const auto entries = memory_of(pid, arguments[0], count * sizeof(pollfd));
    if (!entries) return true;
    for (size_t at = 0; at < count; ++at) {
      pollfd entry{};
      std::memcpy(&entry, entries->data() + (at * sizeof(pollfd)), sizeof(pollfd));
      if ((entry.events & POLLIN) != 0 && is_its_terminal(pid, entry.fd)) return true;
    }
    return false;
  }
  const size_t count = std::min<size_t>(arguments[0], most_descriptors);
  if (arguments[1] == 0) return false;
  const auto readable = memory_of(pid, arguments[1], (count + 7) / 8);
  if (!readable) return true;
  for (size_t fd = 0; fd < count; ++fd) {
    const bool set = ((static_cast<unsigned char>((*readable)[fd / 8]) >> (fd % 8)) & 1) != 0;
    if (set && is_its_terminal(pid, static_cast<long long>(fd))) return true;
  }
  return false;
}

}  // namespace

TerminalWait terminal_wait(pid_t pid) {
  // The call it is blocked in: its number, then its arguments.
  const std::optional<std::string> blocked = try_read_bytes(fmt::format("/proc/{}/syscall", pid));
  if (!blocked) return TerminalWait::unknown;
  const Strings call = split(trim(*blocked), " ");
  if (call.size() < 3 || !is_digits(call[0])) return TerminalWait::none;
  const int64_t number = parse_int(call[0]).value_or(-1);
  std::vector<unsigned long long> arguments;
  for (size_t at = 1; at < std::min<size_t>(call.size(), 3); ++at) {
    if (!call[at].starts_with("0x")) return TerminalWait::none;
    arguments.push_back(std::strtoull(call[at].c_str() + 2, nullptr, 16));
  }
  if (number == SYS_read)
    return is_its_terminal(pid, static_cast<long long>(arguments[0])) ? TerminalWait::read : TerminalWait::none;
  const bool waits = number == SYS_pselect6 || number == SYS_select || number == SYS_poll || number == SYS_ppoll;
  return waits && watches_its_terminal(pid, number, arguments) ? TerminalWait::watches : TerminalWait::none;
}

std::optional<BlockedSpot> blocked_spot(pid_t pid) {
  // The call's number, its six arguments, then the stack and instruction pointers.
  const Strings fields = split(trim(try_read_bytes(fmt::format("/proc/{}/syscall", pid)).value_or("")), " ");
  if (fields.size() != 9 || !is_digits(fields[0]) || !fields[7].starts_with("0x") || !fields[8].starts_with("0x"))
    return std::nullopt;
  return BlockedSpot{.call = parse_int(fields[0]).value_or(-1),
                     .stack = std::strtoull(fields[7].c_str() + 2, nullptr, 16),
                     .instruction = std::strtoull(fields[8].c_str() + 2, nullptr, 16)};
}

std::optional<uint64_t> image_mark(pid_t pid) {
  const std::string stat = try_read_bytes(fmt::format("/proc/{}/stat", pid)).value_or("");
  // The name in parentheses may hold anything; the start of the stack is the twenty-eighth field, the twenty-sixth
  // after the name.
  const size_t name_end = stat.rfind(')');
  if (name_end == stat.npos) return std::nullopt;
  const Strings fields = split(trim(std::string_view(stat).substr(name_end + 1)), " ");
  if (fields.size() < 26 || !is_digits(fields[25])) return std::nullopt;
  const uint64_t start = std::strtoull(fields[25].c_str(), nullptr, 10);
  return start != 0 ? std::optional(start) : std::nullopt;
}

std::optional<RunCount> run_count(pid_t pid) {
  const Strings fields = split(trim(try_read_bytes(fmt::format("/proc/{}/schedstat", pid)).value_or("")), " ");
  if (fields.size() < 3 || !is_digits(fields[0]) || !is_digits(fields[2])) return std::nullopt;
  return RunCount{.ran_ns = static_cast<uint64_t>(parse_int(fields[0]).value_or(0)),
                  .slices = static_cast<uint64_t>(parse_int(fields[2]).value_or(0))};
}

}  // namespace qorvane::terminal
