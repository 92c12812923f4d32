#include "terminal/shell_recovery.hpp"

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "terminal/attach.hpp"
#include "terminal/idle_shells.hpp"
#include "terminal/process_table.hpp"
#include "terminal/shell_text.hpp"

namespace qorvane::terminal {
namespace {

constexpr Seconds signal_wait = 300ms;
/// Also lets the shell finish with the interrupt, which would discard a line typed meanwhile.
constexpr Seconds settle_step = 50ms;
constexpr Seconds probe_wait = 2s;
constexpr Seconds prompt_quiet = 50ms;
/// How often a shell is looked at until it waits at its prompt.
constexpr Seconds prompt_tick = 10ms;

bool returns_to_foreground(int master, pid_t shell_group) {
  for (const Deadline deadline(signal_wait); !deadline.expired();) {
    sleep_for(settle_step);
    const pid_t foreground = tcgetpgrp(master);
    if (foreground < 0 || foreground == shell_group) return true;
  }
  return false;
}

void stop_foreground_program(Session& shell) {
  const int master = shell.master_fd();
  if (tcgetpgrp(master) <= 1) {
    shell.write_input("\x03", 2s);
    sleep_for(200ms);
    return;
  }
  // The shell leads its own session, and so its own group.
  for (const int number : {SIGINT, SIGTERM, SIGKILL}) {
    const pid_t foreground = tcgetpgrp(master);
    if (foreground <= 1 || (foreground == shell.pid() && number != SIGINT)) return;
    ::kill(-foreground, number);
    if (returns_to_foreground(master, shell.pid())) return;
  }
}

/// Its answer, or "" when it gave none.
std::string answers_probe(Session& shell, Seconds timeout) {
  const std::string id = random_hex(8);
  const std::string answer = fmt::format("__QORVANE_PROBE_{}__", id);
  // The empty quotes keep the echo of the line from passing for the answer. The shell's own echo answers, whatever
  // function or alias its commands have named so.
  const std::string_view echo = shell_kind_of(shell) == ShellKind::other ? "\\command echo" : "\\builtin echo";
  return shell.ask(fmt::format(" {} __QORVANE_PROBE_''{}__", echo, id), answer, timeout) ? answer : "";
}

}  // namespace

ShellKind shell_kind_of(Session& shell) {
  return shell_kind(contains(shell.command(), " ") ? default_shell() : shell.command());
}

bool awaits_next_line(Session& shell) {
  const int master = shell.master_fd();
  if (master < 0 || shell.pid() <= 1 || tcgetpgrp(master) != shell.pid()) return false;
  // Its editor leaves line mode before the prompt is drawn, and a shell may substitute its prompt then (zsh's
  // right-hand prompt): it waits for the next line once it is blocked on the terminal as well.
  const TerminalWait wait = terminal_wait(shell.pid());
  termios mode{};
  return wait == TerminalWait::read ||
         (wait != TerminalWait::none && tcgetattr(master, &mode) == 0 && (mode.c_lflag & ICANON) == 0);
}

std::optional<BlockedSpot> prompt_spot(Session& shell, Seconds most) {
  if (shell.master_fd() < 0) return std::nullopt;
  const Event never;
  for (const Deadline deadline(most); shell.is_alive();) {
    const std::optional<BlockedSpot> spot = blocked_spot(shell.pid());
    if (spot && awaits_next_line(shell) && blocked_spot(shell.pid()) == spot) return spot;
    if (deadline.expired() || terminal_wait(shell.pid()) == TerminalWait::unknown) break;
    shell.wait_for_end(std::min<Seconds>(prompt_tick, deadline.remaining()), never);
  }
  return std::nullopt;
}

bool recover_stuck_shell(Session& shell, Seconds probe_timeout) {
  if (is_busy(shell)) return false;
  stop_foreground_program(shell);
  const bool recovered = !answers_probe(shell, probe_timeout).empty();
  recovered ? mark_clean(shell) : mark_dirty(shell);
  return recovered;
}

bool answers(Session& shell) { return !answers_probe(shell, probe_wait).empty(); }

std::optional<size_t> fresh_prompt_breaks(Session& shell) {
  const size_t from = shell.output_total();
  const std::string answer = answers_probe(shell, probe_wait);
  if (answer.empty()) return std::nullopt;
  // The shell draws its prompt right after the answer; once nothing more comes, it is whole.
  const Deadline deadline(probe_wait);
  for (size_t seen = 0; seen != shell.output_total() && !deadline.expired();) {
    seen = shell.output_total();
    sleep_for(prompt_quiet);
  }
  const std::string text = shell.output_from(from);
  const size_t line_end = text.find('\n', text.rfind(answer));
  return line_end == text.npos ? 0 : prompt_line_breaks(std::string_view(text).substr(line_end + 1));
}

void mark_clean(runtime::ShellSession& shell, const std::string& directory) {
  {
    const auto marks = shell.marks.lock();
    marks->dirty = marks->interrupted = false;
    if (!directory.empty()) marks->last_cwd = directory;
  }
  idle_shells::note_at_rest(shell.pid());
}

void mark_dirty(runtime::ShellSession& shell) {
  const auto marks = shell.marks.lock();
  marks->dirty = true;
  marks->interrupted = false;
}

std::string shell_directory(runtime::ShellSession& shell) {
  std::error_code unread;
  const Path directory = shell.pid() > 1 ? fs::read_symlink(fmt::format("/proc/{}/cwd", shell.pid()), unread) : "";
  return !unread && directory.is_absolute() && is_dir(directory) ? directory.native() : "";
}

void mark_untold(runtime::ShellSession& shell) {
  // Where it went cannot have been told either; its replacement starts where it is.
  const std::string directory = shell_directory(shell);
  {
    const auto marks = shell.marks.lock();
    marks->untold = true;
    marks->dirty = marks->interrupted = false;
    if (!directory.empty()) marks->last_cwd = directory;
  }
  // Back at its prompt all the same.
  idle_shells::note_at_rest(shell.pid());
}

}  // namespace qorvane::terminal
