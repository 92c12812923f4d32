#include "terminal/process_table.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>

#include "base/files.hpp"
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

}  // namespace

std::optional<ProcessStat> process_stat(pid_t pid) {
  std::array<char, 32> path{};
  fmt::format_to_n(path.data(), path.size() - 1, "/proc/{}/stat", pid);
  const Fd file(::open(path.data(), O_RDONLY | O_CLOEXEC));
  std::array<char, 1024> buffer{};
  const ssize_t size = file ? ::read(file.get(), buffer.data(), buffer.size()) : 0;
  if (size <= 0) return std::nullopt;

  // The command name may itself hold blanks and parentheses.
  const std::string_view record(buffer.data(), static_cast<size_t>(size));
  const size_t name_end = record.rfind(") ");
  if (name_end == record.npos) return std::nullopt;
  const std::string_view fields = record.substr(name_end + 2);
  ProcessStat stat;
  if (fields.starts_with('Z') || !read_field(fields, 4, stat.parent) || !read_field(fields, 5, stat.group) ||
      !read_field(fields, 22, stat.start)) {
    return std::nullopt;
  }
  return stat;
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

}  // namespace qorvane::terminal
