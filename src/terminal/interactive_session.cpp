#include "terminal/interactive_session.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "base/error.hpp"
#include "base/hash.hpp"
#include "base/thread.hpp"
#include "safety/store_guard.hpp"
#include "terminal/child_registry.hpp"
#include "terminal/idle_shells.hpp"
#include "terminal/leftovers.hpp"
#include "terminal/process_table.hpp"
#include "terminal/shell_payload.hpp"
#include "terminal/shell_text.hpp"

namespace qorvane::terminal {
namespace {

constexpr Seconds term_grace = 300ms;
constexpr Seconds reap_wait = 5s;
/// The kernel hands out no more than this at once.
constexpr size_t read_limit = 4096;
/// Far more than a terminal buffers: a background job that prints on cannot keep an ended session open.
constexpr size_t leftover_limit = size_t{1024} * 1024;

struct PseudoTerminal {
  /// Ours alone: its closing as we end hangs up what runs on the terminal.
  SoleFd master;
  Fd slave;
  std::string device;
};

/// Opens a pair that does not echo its input.
PseudoTerminal open_pseudo_terminal() {
  SoleFd master = SoleFd::open([] { return posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); });
  std::array<char, 64> device{};
  if (!master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
      ptsname_r(master.get(), device.data(), device.size()) != 0) {
    throw OsError(errno);
  }
  Fd slave = open_file(device.data(), O_RDWR | O_NOCTTY);
  if (termios attributes{}; tcgetattr(slave.get(), &attributes) == 0) {
    attributes.c_lflag &= ~tcflag_t{ECHO};
    tcsetattr(slave.get(), TCSANOW, &attributes);
  }
  return {std::move(master), std::move(slave), device.data()};
}

void copy_size(int from, int to, int rows_kept = 0) {
  winsize size{};
  if (ioctl(from, TIOCGWINSZ, &size) != 0) return;
  if (rows_kept > 0 && size.ws_row > rows_kept) size.ws_row = static_cast<unsigned short>(size.ws_row - rows_kept);
  ioctl(to, TIOCSWINSZ, &size);
}

void stop_process(const Child& child) {
  if (child.poll()) return;
  const int64_t start = start_ticks(child.pid()).value_or(0);
  const Deadline grace(term_grace);
  child.signal(SIGTERM);
  // An interactive shell ignores SIGTERM. On a hang-up it saves its history and ends its jobs.
  child.signal(SIGHUP);
  // The shell may end at once and leave a process of its group that ignores both.
  if (!kill_group_at(child, start, grace)) child.wait(reap_wait);
}

/// What a bash without its line editor draws in front of each prompt, which tells that it has left the line it was
/// on: nothing else shows that, since it reads a new line in line mode, as a command's own reading does.
std::string prompt_mark_for(const SessionOptions& options) {
  if (!options.persistent || options.line_editor || shell_kind(options.command) != ShellKind::bash) return "";
  return fmt::format("\x1b]777;qorvane;{};prompt\a", random_hex(16));
}

}  // namespace

InteractiveSession::InteractiveSession(SessionOptions options)
    : Session(max_retained_output), options_(std::move(options)), prompt_mark_(prompt_mark_for(options_)) {
  if (!options_.cwd.empty()) options_.cwd = absolute_path(options_.cwd);
}

InteractiveSession::~InteractiveSession() { close(); }

void InteractiveSession::start() {
  if (const std::shared_lock lock(mutex_); started_) return;
  const std::unique_lock lock(mutex_);
  if (std::exchange(started_, true)) return;
  // Cleared before the lock goes, so that a caller who then finds it clear waits for the outcome.
  const ScopeExit started([this] { start_pending_ = false; });
  ScopeExit unless_running([this] { ended_.set(); });
  PseudoTerminal pty = open_pseudo_terminal();
  copy_size(STDOUT_FILENO, pty.master.get());
  const child_registry::Claim claim(child_registry::pty_shell);
  launch(pty.device, claim);
  if (!child_) return;
  unless_running.dismiss();
  child_start_ = start_ticks(child_->pid()).value_or(0);
  child_registry::register_group(child_->pid(), child_registry::pty_shell, &claim, options_.keeps_descendants);
  master_ = std::move(pty.master);
  // `close` waits for this thread, so it cannot outlive the session.
  pump_done_ =
      run_in_background("pty-reader", [this, master = master_.get(), child = *child_] { pump(master, child); });
}

void InteractiveSession::launch(const std::string& device, const child_registry::Claim& claim) {
  Strings argv = options_.persistent ? Strings{options_.command} : Strings{default_shell(), "-c", options_.command};
  if (!prompt_mark_.empty()) argv.emplace_back("--noediting");
  if (options_.keeps_descendants) argv = keeping_descendants(std::move(argv));
  env::Map extra = options_.extra_env;
  extra[child_registry::claim_variable] = claim.token();
  try {
    child_ = spawn({.argv = argv,
                    .cwd = options_.cwd,
                    .environment = child_environment(),
                    .extra_env = std::move(extra),
                    .terminal = device});
  } catch (const OsError& error) {
    if (error.code() == EAGAIN || error.code() == ENOMEM) throw;
    const bool enterable = options_.cwd.empty() || (is_dir(options_.cwd) && access(options_.cwd.c_str(), X_OK) == 0);
    launch_status_ = enterable ? 127 : 126;
  }
}

void InteractiveSession::pump(int master, const Child& child) {
  const ScopeExit at_end([this] { ended_.set(); });
  std::array<pollfd, 3> watched{{{master, POLLIN, 0}, {child.exit_fd(), POLLIN, 0}, {closed_.fd(), POLLIN, 0}}};
  while (watched[1].revents == 0 && watched[2].revents == 0) {
    if (::poll(watched.data(), watched.size(), -1) <= 0) continue;
    if (!read_chunk(master)) {
      // The terminal is let go just before the status is ready, or by a program that lives on.
      child.wait(term_grace, closed_);
      break;
    }
  }
  for (size_t taken = 0; taken < leftover_limit;) {
    const size_t size = read_chunk(master).value_or(0);
    if (size == 0) break;
    taken += size;
  }
  record("", decoder_.finish());
  // A shell that ends of its own accord while the program is done with it (its idle timer, a signal) runs its exit
  // trap then, which may be the model's.
  if (idle_shells::ended_after_model(pid()))
    best_effort("look after a shell's own end", [] { safety::store_guard::look_after_shell_end(); });
}

std::optional<size_t> InteractiveSession::read_chunk(int master) {
  const auto bytes = read_some(master, read_limit);
  if (!bytes) return std::nullopt;
  if (!bytes->empty()) {
    const std::string text = decoder_.feed(*bytes);
    record(*bytes, text);
    if (options_.greeting_read && !typed_to_) *read_position_.lock() = output_total();
  }
  return bytes->size();
}

void InteractiveSession::send_keys(std::string_view text) {
  write_input(replace_all(decode_send_keys(text), "\n", "\r"), typing_timeout);
}

bool InteractiveSession::write_input(std::string_view bytes, Seconds timeout) {
  start();
  typed_to_ = true;
  const Deadline deadline(timeout);
  const std::shared_lock lock(mutex_);
  while (master_ && !ended_.is_set()) {
    const ssize_t written = ::write(master_.get(), bytes.data(), bytes.size());
    if (written < 0 && errno != EAGAIN && errno != EINTR) return false;
    bytes.remove_prefix(static_cast<size_t>(std::max<ssize_t>(written, 0)));
    if (bytes.empty()) return true;
    if (deadline.expired()) return false;
    std::array<pollfd, 2> watched{{{master_.get(), POLLOUT, 0}, {ended_.fd(), POLLIN, 0}}};
    ::poll(watched.data(), watched.size(), deadline.poll_millis());
  }
  return false;
}

std::string InteractiveSession::read_output(Seconds timeout) {
  start();
  if (timeout > 0s) {
    const Event arrived;
    const ScopeExit listening = listen([&](std::string_view, std::string_view) { arrived.set(); });
    if (output_total() == read_position_.get()) wait_for_end(timeout, arrived);
  }
  const auto position = read_position_.lock();
  runtime::OutputSlice fresh = output_slice(*position);
  *position = fresh.end;
  return std::move(fresh.text);
}

bool InteractiveSession::is_alive() { return start_pending_ || (child() && !ended_.is_set()); }

int InteractiveSession::returncode() {
  if (!ended_.is_set()) return -1;
  const std::shared_lock lock(mutex_);
  return child_ ? child_->shell_status() : launch_status_;
}

std::optional<int> InteractiveSession::exit_status() {
  if (!ended_.is_set()) return std::nullopt;
  const std::shared_lock lock(mutex_);
  if (!child_) return launch_status_;
  return child_->poll().value_or(-1);
}

void InteractiveSession::close() {
  closing_ = true;
  start_pending_ = false;
  std::call_once(close_once_, [this] {
    // Once started, by this call or an earlier one, the child and its reader no longer change.
    if (!child()) {
      const std::unique_lock lock(mutex_);
      started_ = true;
    }
    if (const auto running = child()) {
      // The end that the program makes is not the shell's own.
      if (!ended_.is_set()) idle_shells::note_closing(pid());
      std::vector<ProcessRecord> left;
      if (options_.keeps_descendants) left = what_runs_in(running->pid(), child_start_);
      stop_process(*running);
      if (options_.keeps_descendants) {
        // What the shell's end left behind, under the session or below us now, goes too.
        std::ranges::move(what_runs_in(running->pid(), child_start_), std::back_inserter(left));
        end_together(left, leftover_grace);
      }
    }
    closed_.set();
    if (pump_done_) pump_done_->wait();
    ended_.set();
    attach_state.set(nullptr);
    const std::unique_lock lock(mutex_);
    master_.reset();
  });
}

void InteractiveSession::wait_for_end(Seconds timeout, const Event& cancel) {
  Event::any_of({ended_, cancel}).wait_for(timeout);
}

std::optional<Child> InteractiveSession::child() const {
  const std::shared_lock lock(mutex_);
  return child_;
}

pid_t InteractiveSession::pid() const {
  if (const pid_t known = command_pid_; known > 0) return known;
  const auto running = child();
  if (!running) return -1;
  if (!options_.keeps_descendants) return running->pid();
  const pid_t command = kept_command(running->pid());
  // Until the keeper has started the command, or once it is over, the first process stands for it.
  if (command != running->pid()) command_pid_ = command;
  return command;
}

int InteractiveSession::master_fd() const {
  const std::shared_lock lock(mutex_);
  return master_.get();
}

void InteractiveSession::copy_window_size(int fd, int rows_kept) const {
  const std::shared_lock lock(mutex_);
  copy_size(fd, master_.get(), rows_kept);
}

CommandResult InteractiveSession::run_to_completion(Seconds timeout) {
  start();
  const bool finished = ended_.wait_for(timeout);
  close();
  return {.out = trim(full_output()), .returncode = finished ? returncode() : -1};
}

std::shared_ptr<InteractiveSession> start_persistent_shell(const Path& directory, const std::string& death_message,
                                                           bool line_editor) {
  auto shell = std::make_shared<InteractiveSession>(
      SessionOptions{.command = default_shell(), .persistent = true, .cwd = directory, .line_editor = line_editor});
  shell->read_output(shell_start_wait);
  if (!shell->is_alive()) throw Error(death_message);
  return shell;
}

std::shared_ptr<InteractiveSession> launch_persistent_shell(const Path& directory) {
  auto shell = std::make_shared<InteractiveSession>(
      SessionOptions{.command = default_shell(), .persistent = true, .cwd = directory, .greeting_read = true});
  shell->start();
  return shell;
}

}  // namespace qorvane::terminal
