#include "tui/left_modes.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

#include "base/error.hpp"
#include "base/text.hpp"

namespace qorvane::tui {
namespace {

constexpr std::string_view reset_modes = "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004l\x1b[?7h";
constexpr std::string_view leave_alternate = "\x1b[?1049l";
constexpr std::string_view show_cursor = "\x1b[?25h";

std::mutex notes_mutex;
Path notes_directory;

/// The note of the terminal behind `fd`; empty when it is no terminal or notes are not kept.
Path note_of(int fd) {
  if (notes_directory.empty() || isatty(fd) != 1) return {};
  const char* name = ttyname(fd);
  if (name == nullptr) return {};
  return notes_directory / replace_all(trim(name, "/"), "/", "_");
}

/// When the process started, in clock ticks since boot, as /proc tells it; "" when it is gone.
std::string start_of(pid_t pid) {
  const std::string stat = try_read_bytes(fmt::format("/proc/{}/stat", pid), 1024).value_or("");
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return "";
  // The fields after the name begin with the state, the third; the start time is the twenty-second.
  const Strings fields = split_words(stat.substr(name_end + 1));
  return fields.size() > 19 ? fields[19] : "";
}

/// Whether the instance that wrote a note still runs: its process id alone can already be another's, where ids come
/// round quickly.
bool is_running(pid_t pid, const std::string& started) {
  if (pid <= 0) return false;
  if (!started.empty()) return start_of(pid) == started;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

void keep_mode_notes_in(const Path& directory) {
  const std::lock_guard lock(notes_mutex);
  notes_directory = directory;
}

void note_modes_taken(int fd, bool alternate_screen) {
  const std::lock_guard lock(notes_mutex);
  const Path note = note_of(fd);
  if (note.empty()) return;
  best_effort([&] {
    make_dirs(note.parent_path(), 0700);
    write_bytes(note, fmt::format("{} {} {}\n", ::getpid(), alternate_screen ? 1 : 0, start_of(::getpid())), 0600);
  });
}

void note_modes_given_back(int fd) {
  const std::lock_guard lock(notes_mutex);
  const Path note = note_of(fd);
  if (!note.empty()) best_effort([&] { remove_file(note); });
}

void put_right_left_modes(int fd) {
  const std::lock_guard lock(notes_mutex);
  const Path note = note_of(fd);
  if (note.empty()) return;
  const std::optional<std::string> text = try_read_bytes(note, 64);
  if (!text) return;
  const Strings fields = split_words(*text);
  const pid_t owner = fields.empty() ? 0 : static_cast<pid_t>(parse_int(fields[0]).value_or(0));
  if (owner != ::getpid() && is_running(owner, fields.size() > 2 ? fields[2] : "")) return;
  const bool alternate = fields.size() > 1 && fields[1] == "1";
  const std::string reset = fmt::format("{}{}{}", reset_modes, alternate ? leave_alternate : "", show_cursor);
  std::ignore = ::write(fd, reset.data(), reset.size());
  best_effort([&] { remove_file(note); });
}

}  // namespace qorvane::tui
