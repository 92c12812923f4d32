#include "terminal/attach.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "base/hash.hpp"
#include "base/signals.hpp"
#include "terminal/attached_job.hpp"
#include "terminal/debug_trace.hpp"
#include "terminal/marker_exec.hpp"
#include "terminal/process_table.hpp"
#include "terminal/shell_integration.hpp"
#include "terminal/shell_recovery.hpp"

namespace qorvane::terminal {

struct AttachState {
  std::unique_ptr<ShellIntegration> integration;  ///< null when the shell was tried and cannot be integrated
  Locked<std::shared_ptr<AttachedJob>> detached;
  Locked<std::optional<AttachResult>> unreported;
};

namespace {

constexpr Seconds lock_timeout = 2s;
constexpr Seconds write_timeout = 2s;
/// Between the start mark and an owed interrupt, for the command to reach the foreground.
constexpr Seconds launch_pause = 50ms;
constexpr char ctrl_c = '\x03';
/// How often a shell that has marked a command's end is looked at until it waits for the next line.
constexpr Seconds next_line_tick = 10ms;
/// How often a shell whose command has not told its end is looked at, and how long it stays back at its prompt,
/// printing nothing, before the program takes it that the shell ran the line without the hooks that tell it.
constexpr Seconds untold_tick = 100ms;
constexpr Seconds untold_quiet = 1s;

std::atomic<bool> early_interrupt = false;

std::shared_ptr<AttachState> state_of(runtime::ShellSession& session) {
  const auto* shell = dynamic_cast<InteractiveSession*>(&session);
  return shell ? shell->attach_state.get() : nullptr;
}

/// The shell waits for a line at the very spot where it waited at its prompt as the command was typed: a read of its
/// own within the command (`read -e`, `vared`) waits for the person's line further in. Where that spot is not known, a
/// shell that has not begun the command and waits on its terminal with the whole line typed has read all of it.
bool back_at_prompt(InteractiveSession& shell, const AttachedJob& job) {
  if (!job.prompt()) return !job.started().is_set() && awaits_next_line(shell);
  return blocked_spot(shell.pid()) == job.prompt() && awaits_next_line(shell) &&
         blocked_spot(shell.pid()) == job.prompt();
}

/// The shell has replaced itself with a new one of its kind (`exec bash`), which waits for a line at its own prompt:
/// nothing in the new one can tell the command's end.
bool replaced_at_prompt(InteractiveSession& shell, const AttachedJob& job) {
  const std::optional<uint64_t> image = job.image() ? image_mark(shell.pid()) : std::nullopt;
  if (!image || image == job.image()) return false;
  std::error_code unread;
  const Path program = fs::read_symlink(fmt::format("/proc/{}/exe", shell.pid()), unread);
  const ShellKind kind = shell_kind_of(shell);
  return !unread && kind != ShellKind::other && shell_kind(program.native()) == kind && awaits_next_line(shell);
}

/// How the shell is back at a prompt without having told the command's end, if it is.
std::optional<AttachStatus> back_untold_as(InteractiveSession& shell, const AttachedJob& job) {
  if (replaced_at_prompt(shell, job)) return AttachStatus::replaced;
  return back_at_prompt(shell, job) ? std::optional(AttachStatus::untold) : std::nullopt;
}

/// How a detached command's shell is back at a prompt, if it stays there, printing nothing and never telling the
/// command's end, for a while.
std::optional<AttachStatus> detached_untold(InteractiveSession& shell, const AttachedJob& job) {
  const size_t printed = shell.output_total();
  const Event never;
  const std::optional<AttachStatus> back = back_untold_as(shell, job);
  for (const Deadline deadline(untold_quiet);
       back && back_untold_as(shell, job) == back && shell.output_total() == printed;) {
    if (job.finished().is_set()) return std::nullopt;
    if (deadline.expired()) return back;
    shell.wait_for_end(std::min<Seconds>(untold_tick, deadline.remaining()), never);
  }
  return std::nullopt;
}

/// The real terminal, connected to the shell for as long as this object lives.
class Attachment {
 public:
  Attachment(InteractiveSession& shell, const AttachTarget& target, bool interrupt_owed)
      : shell_(shell),
        interrupts_(on_signal(SIGINT, [owed = owed_] { owed.set(); })),
        resizes_(watch_signal(SIGWINCH, [resized = resized_] { resized.set(); })),
        screen_fd_(target.screen_fd),
        input_(target.arbiter.hold("term0", {.mode = Mode::raw, .timeout = lock_timeout, .raw_bytes = true})) {
    if (interrupt_owed) owed_.set();
    shell.copy_window_size(screen_fd_);
    trace_hold(target.arbiter.fd());
  }

  /// Forwards input until the command finishes, the shell ends or the user detaches.
  AttachStatus relay(const AttachedJob& job) {
    while (true) {
      const bool shell_ended = shell_.ended().is_set();
      if (job.finished().is_set()) return AttachStatus::done;
      if (shell_ended) return AttachStatus::ended;
      if (const std::optional<AttachStatus> back = back_untold(job)) return *back;
      pass_on_signals(job);
      const Event interrupt_due = owed_.is_set() ? job.started() : owed_;
      const bool looks = job.prompt() || job.image() || !job.started().is_set();
      const auto chunk = input_.read_bytes(looks ? std::optional(untold_tick) : std::nullopt,
                                           Event::any_of({job.finished(), shell_.ended(), resized_, interrupt_due}));
      if (chunk && !forward(*chunk, job)) return AttachStatus::detached;
    }
  }

 private:
  /// Whether the shell is back at its prompt with the command's end never told: its hooks, or the builtins and traps
  /// they rest on, are not what they were (a command, the person's own or one of the model's before it, may have made
  /// them read-only, changed them, or set a trap that skips them), and nothing that the shell runs is needed to see
  /// that. It must stay so, printing nothing, for a while.
  std::optional<AttachStatus> back_untold(const AttachedJob& job) {
    const size_t printed = shell_.output_total();
    const std::optional<AttachStatus> back = back_untold_as(shell_, job);
    if (!back || back != back_ || printed != printed_) {
      printed_ = printed;
      back_ = back;
      back_since_.reset();
      return std::nullopt;
    }
    if (!back_since_) back_since_ = Clock::now();
    return elapsed_since(*back_since_) >= untold_quiet ? back : std::nullopt;
  }

  static void trace_hold(int fd) {
    termios attributes{};
    tcgetattr(fd, &attributes);
    const tcflag_t flags = attributes.c_lflag;
    debug_trace("hold acquired");
    debug_trace(fmt::format("ISIG={} ICANON={} ECHO={} lflag={:#x}", (flags & ISIG) != 0, (flags & ICANON) != 0,
                            (flags & ECHO) != 0, flags));
  }

  void pass_on_signals(const AttachedJob& job) {
    if (resized_.is_set()) {
      resized_.clear();
      shell_.copy_window_size(screen_fd_);
    }
    if (owed_.is_set() && job.started().is_set() && !job.finished().wait_for(launch_pause)) {
      owed_.clear();
      shell_.write_input({&ctrl_c, 1}, write_timeout);
      debug_trace(fmt::format("SIGINT forwarded to fd {}", shell_.master_fd()));
    }
  }

  /// False when the user detaches.
  bool forward(const std::string& chunk, const AttachedJob& job) {
    debug_trace(fmt::format("input bytes={}", chunk.size()));
    std::string keys = chunk.substr(0, chunk.find(detach_key));
    const bool stays = !chunk.empty() && keys.size() == chunk.size();
    // Before the start mark Ctrl+C would cancel the trigger line, whose end then never comes.
    if (!job.started().is_set() && !owed_.is_set() && std::erase(keys, ctrl_c) > 0) owed_.set();
    shell_.write_input(keys, write_timeout);
    return stays;
  }

  InteractiveSession& shell_;
  Event owed_;
  Event resized_;
  ScopeExit interrupts_;
  ScopeExit resizes_;
  int screen_fd_;
  TerminalSession input_;
  size_t printed_ = 0;
  std::optional<AttachStatus> back_;
  std::optional<TimePoint> back_since_;
};

/// The shell marks a command's end as the last of all it runs for it; whatever printed the mark, what the shell runs is
/// over only once it waits for the next line.
void wait_for_next_line(InteractiveSession& shell) {
  const Event never;
  for (const Deadline deadline(shell_idle_timeout()); !deadline.expired() && shell.is_alive();) {
    if (awaits_next_line(shell)) return;
    shell.wait_for_end(std::min<Seconds>(next_line_tick, deadline.remaining()), never);
  }
}

AttachResult conclude(InteractiveSession& shell, AttachState& state, const std::shared_ptr<AttachedJob>& job,
                      AttachStatus status) {
  if (status == AttachStatus::done) wait_for_next_line(shell);
  if (status == AttachStatus::untold || status == AttachStatus::replaced) job->drop_prompt_line();
  AttachResult result = job->result(status);
  state.detached.set(status == AttachStatus::detached ? job : nullptr);
  if (status == AttachStatus::done) mark_clean(shell, result.cwd);
  if (status == AttachStatus::untold) mark_untold(shell);
  // The new shell gets the hooks again with the next command; where it is was not told.
  if (status == AttachStatus::replaced) mark_clean(shell, shell_directory(shell));
  if (status == AttachStatus::ended) result.returncode = shell.returncode();
  return result;
}

/// Integrates the shell on first use. Hold its command lock.
std::shared_ptr<AttachState> integrated_state(InteractiveSession& shell) {
  auto state = shell.attach_state.get();
  if (!state) {
    state = std::make_shared<AttachState>();
    state->integration = ShellIntegration::install(shell);
    shell.attach_state.set(state);
  }
  return state->integration ? state : nullptr;
}

}  // namespace

std::optional<AttachResult> run_attached(InteractiveSession& shell, const std::string& command,
                                         const AttachTarget& target) {
  const bool interrupt_owed = early_interrupt.exchange(false);
  const std::unique_lock lock(shell.command_lock, lock_timeout);
  if (!lock || !shell.is_alive() || !target.arbiter.interactive() || detached_command(shell)) return std::nullopt;
  if (shell.marks.get().untold || (shell.marks.get().dirty && !recover_stuck_shell(shell))) return std::nullopt;

  debug_trace("attach enter command=" + command);
  // Taken first, so that a Ctrl+C during the integration is owed to the command like any other.
  Attachment attachment(shell, target, interrupt_owed);
  const auto state = integrated_state(shell);
  if (!state || !state->integration->stage(command)) return std::nullopt;

  const std::string token = random_hex(12);
  const auto job = std::make_shared<AttachedJob>(shell, command, MarkScanner(state->integration->mark_prefix(), token),
                                                 prompt_spot(shell, lock_timeout), image_mark(shell.pid()));
  const ScopeExit connection = job->connect(target);
  if (!shell.write_input(state->integration->trigger(token), write_timeout)) {
    mark_dirty(shell);
    return std::nullopt;
  }
  return conclude(shell, *state, job, attachment.relay(*job));
}

std::optional<AttachResult> resume_attached(InteractiveSession& shell, const AttachTarget& target) {
  const bool interrupt_owed = early_interrupt.exchange(false);
  const std::unique_lock lock(shell.command_lock, lock_timeout);
  const auto state = state_of(shell);
  const auto job = state ? state->detached.get() : nullptr;
  if (!lock || !job || !shell.is_alive() || !target.arbiter.interactive()) return std::nullopt;

  debug_trace("attach enter command=" + job->command());
  Attachment attachment(shell, target, interrupt_owed);
  const ScopeExit connection = job->connect(target);
  // A full-screen program repaints on this signal.
  if (const pid_t group = tcgetpgrp(shell.master_fd()); group > 1 && !job->finished().is_set())
    ::kill(-group, SIGWINCH);
  return conclude(shell, *state, job, attachment.relay(*job));
}

std::optional<std::string> detached_command(runtime::ShellSession& session) {
  const auto state = state_of(session);
  const auto job = state ? state->detached.get() : nullptr;
  return job ? std::optional(job->command()) : std::nullopt;
}

bool is_busy(runtime::ShellSession& session) {
  const auto state = state_of(session);
  if (!state) return false;
  const auto job = state->detached.lock();
  if (!*job) return false;
  const bool alive = session.is_alive();
  auto* shell = dynamic_cast<InteractiveSession*>(&session);
  const std::optional<AttachStatus> back =
      alive && !(*job)->finished().is_set() && shell ? detached_untold(*shell, **job) : std::nullopt;
  if (alive && !back && !(*job)->finished().is_set()) return true;
  if (back) (*job)->drop_prompt_line();
  AttachResult result = (*job)->result(back ? *back : alive ? AttachStatus::done : AttachStatus::ended);
  if (back == AttachStatus::untold) {
    mark_untold(session);
  } else if (back) {
    mark_clean(session, shell_directory(session));
  } else if (alive) {
    mark_clean(session, result.cwd);
  }
  state->unreported.set(std::move(result));
  job->reset();
  return false;
}

std::string busy_message(runtime::ShellSession& session) {
  return fmt::format("term0 is still running `{}` (detached with Ctrl+]). Use /fg to return to it, or Ctrl+C it there.",
                     detached_command(session).value_or("a command"));
}

std::optional<AttachResult> take_finished(runtime::ShellSession& session) {
  const auto state = state_of(session);
  return state && !is_busy(session) ? state->unreported.exchange(std::nullopt) : std::nullopt;
}

std::string summary_for_model(const AttachResult& result) {
  if (!result.fullscreen) return result.output;
  const std::string ending = result.status == AttachStatus::done ? fmt::format("; exit {}", result.returncode) : "";
  return fmt::format("(ran full-screen program `{}`{})", result.command, ending);
}

void note_early_interrupt() { early_interrupt = true; }
void clear_early_interrupt() { early_interrupt = false; }

}  // namespace qorvane::terminal
