#include <fcntl.h>
#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <string_view>
#include <utility>

#include "base/data.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace qorvane {
namespace {

constexpr std::string_view keeping_flag = "--keep-descendants";
constexpr auto lookup_step = 1ms;

/// What the terminal sends its foreground group, which the command takes itself.
constexpr std::array terminal_signals{SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};

/// The command's id, for the first process's handler.
volatile sig_atomic_t command_pid = 0;

/// The terminal's hang-up reaches only the session's leader, which the command would have been; a signal sent to
/// the first process's group has reached a command that shares it already. The calls it makes leave `errno` as the
/// interrupted code had it, which may be about to read it.
void pass_on(int number, siginfo_t* info, void* /*context*/) {
  const int interrupted_errno = errno;
  const auto command = static_cast<pid_t>(command_pid);
  if (command > 0 && (info->si_code == SI_KERNEL || getpgid(command) != getpgrp())) kill(command, number);
  errno = interrupted_errno;
}

void set_disposition(int number, void (*handler)(int)) {
  struct sigaction action{};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(number, &action, nullptr);
}

void set_handler(int number, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action{};
  action.sa_sigaction = handler;
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(number, &action, nullptr);
}

bool read_exact(int fd, void* into, size_t size) {
  auto* at = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t got = read(fd, at, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

void write_exact(int fd, const void* from, size_t size) {
  const auto* at = static_cast<const char*>(from);
  while (size > 0) {
    const ssize_t put = write(fd, at, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    at += put;
    size -= static_cast<size_t>(put);
  }
}

/// Ends this process as the one whose wait status is `status` ended.
[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    set_disposition(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    kill(getpid(), number);
    _exit(128 + number);
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

[[noreturn]] void run_command(char** argv, const sigset_t& mask) {
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  execvp(argv[0], argv);
  _exit(127);
}

/// The keeper: starts the command, tells `report` its id and then how it ended, and ends once nothing is left
/// below it. It lets the terminal go, so that the terminal ends with what uses it.
[[noreturn]] void keep(char** argv, int report, const sigset_t& mask) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t command = fork();
  if (command == 0) {
    close(report);
    run_command(argv, mask);
  }
  if (command < 0) _exit(127);
  for (const int number : terminal_signals) set_disposition(number, SIG_IGN);
  for (const int number : {SIGHUP, SIGTERM, SIGPIPE}) set_disposition(number, SIG_IGN);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  if (const int null = open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(null, standard);
    if (null > STDERR_FILENO) close(null);
  }
  write_exact(report, &command, sizeof command);
  while (true) {
    int status = 0;
    const pid_t ended = waitpid(-1, &status, 0);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) _exit(0);
    if (ended == command && report >= 0) {
      write_exact(report, &status, sizeof status);
      close(std::exchange(report, -1));
    }
  }
}

/// The ids of the children of a process's main thread, in the order they came to it.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  const std::string listed = try_read_bytes(fmt::format("/proc/{}/task/{}/children", pid, pid)).value_or("");
  for (const std::string& word : split(trim(listed), " ")) {
    if (const auto child = parse_int(word); child && *child > 0) children.push_back(static_cast<pid_t>(*child));
  }
  return children;
}

/// Whether the process runs as a first process or a keeper: a command that runs in the first process's own
/// place, or has been executed in the keeper's child, has a command line of its own.
bool keeps(pid_t pid) {
  const std::string line = try_read_bytes(fmt::format("/proc/{}/cmdline", pid), 4096).value_or("");
  const Strings words = split(line, std::string_view("\0", 1));
  return words.size() > 2 && words[1] == keeping_flag;
}

}  // namespace

Strings keeping_descendants(Strings argv) {
  // An executable that has gone since the start (an install removed) can only run the program itself.
  if (access(executable_path().c_str(), X_OK) != 0) return argv;
  argv.insert(argv.begin(), {executable_path().string(), std::string(keeping_flag)});
  return argv;
}

void keep_descendants_if_asked(int argc, char** argv) {
  if (argc < 3 || argv[1] != keeping_flag) return;
  char** const command = argv + 2;
  sigset_t all;
  sigset_t mask;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &mask);
  // Should the keeper go first, the command comes back to this process, which can then still wait for it.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::array<int, 2> report{-1, -1};
  if (pipe2(report.data(), O_CLOEXEC) != 0) run_command(command, mask);
  const pid_t keeper = fork();
  if (keeper == 0) {
    close(report[0]);
    keep(command, report[1], mask);
  }
  close(report[1]);
  if (keeper < 0) run_command(command, mask);
  pid_t started = 0;
  int status = 0;
  if (!read_exact(report[0], &started, sizeof started)) {
    waitpid(keeper, &status, 0);
    end_as(status);
  }
  command_pid = started;
  for (const int number : terminal_signals) set_disposition(number, SIG_IGN);
  for (const int number : {SIGHUP, SIGTERM}) set_handler(number, pass_on);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  if (read_exact(report[0], &status, sizeof status)) end_as(status);
  // The keeper went before the command's end.
  while (waitpid(started, &status, 0) < 0) {
    if (errno != EINTR) _exit(128 + SIGKILL);
  }
  end_as(status);
}

pid_t kept_command(pid_t first, Seconds patience) {
  const Deadline deadline(patience);
  while (keeps(first)) {
    for (const pid_t keeper : children_of(first)) {
      const std::vector<pid_t> below = children_of(keeper);
      if (keeps(keeper) && !below.empty()) return below.front();
    }
    if (deadline.expired()) break;
    sleep_for(lookup_step);
  }
  return first;
}

}  // namespace qorvane
