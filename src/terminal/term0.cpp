/*
 * Keeps a shell behind the root terminal's record and runs commands on it with the real screen
 * attached. An attached run, a resumed one and a detached one that ended untold or replaced all go
 * through `finish_attached`, which tells the user what happened, moves this process to the shell's
 * directory where that is known, and replaces the shell if need be. The shell's marks link these
 * steps: `dirty`, `interrupted` and `untold` decide whether it is kept, and `last_cwd` is where
 * its successor starts. Detached results are reported before the shell is checked or used, since
 * either may involve a replacement.
 */
#include "terminal/term0.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <csignal>

#include "base/shell_words.hpp"
#include "base/signals.hpp"
#include "foundation/project.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/activity.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/terminals.hpp"
#include "safety/store_guard.hpp"
#include "terminal/attach.hpp"
#include "terminal/seams.hpp"
#include "terminal/shell_recovery.hpp"
#include "tui/console.hpp"
#include "tui/screen.hpp"

namespace qorvane::terminal {
namespace {

using runtime::root_terminal;
using tui::console;

/// Keeps everything of ours off the screen until the scope ends.
ScopeExit yield_screen() {
  // The caller must keep the returned guard in a named local: dropping it would give the screen
  // back at once.
  runtime::pause_activity_status();
  return tui::screen().suspend();
}

AttachTarget real_terminal() {
  // Captured by value, so that the output stays with the agent that was current at the start, even
  // if another becomes current while the command runs.
  const std::string agent_id = or_default(runtime::get_current_agent_id(), "primary");
  return {.screen_fd = STDOUT_FILENO, .mirror = [agent_id](std::string_view text) { seams().mirror(agent_id, text); }};
}

void follow_directory(const Path& directory) {
  if (is_dir(directory)) best_effort("change to the shell's directory", [&] { change_dir(directory); });
}

/// A shell whose command was interrupted has usually come back, and holds the user's variables. One that can tell
/// nothing of its commands is of no use, whatever it holds.
bool is_usable(const std::shared_ptr<InteractiveSession>& shell) {
  if (!shell) return false;
  // A lock held elsewhere means that a command is being run on the shell. It then counts as
  // usable, since replacing it would close it under that command.
  const std::unique_lock lock(shell->command_lock, std::try_to_lock);
  const runtime::ShellMarks marks = shell->marks.get();
  // The order matters: `recover_stuck_shell` needs the command lock and sends signals, so it is
  // reached only with the lock held and for a shell both dirty and interrupted. One that is dirty
  // without an interrupt is given up without a try.
  return !lock || (!marks.untold && (!marks.dirty || (marks.interrupted && recover_stuck_shell(*shell))));
}

void install_term0(const runtime::SessionPtr& shell) {
  // Held over both the lookup and the change, so that two callers cannot each find no record and
  // register one.
  const runtime::RegistryLock lock = runtime::lock_registry();
  const runtime::TerminalPtr record = runtime::get_terminal(root_terminal);
  if (!record) {
    runtime::register_terminal({.session = shell, .command = default_shell(), .name = root_terminal});
    return;
  }
  // The existing record is changed in place, so whoever holds it sees the new shell. The end time
  // and status belonged to the old shell and would make the new one look finished.
  record->session = shell;
  record->command = default_shell();
  record->completed_at.reset();
  record->returncode.reset();
}

/// Gives term0 a new shell in the old one's last directory. The directory, unless that failed.
std::optional<Path> restart_term0() {
  std::optional<Path> started;
  best_effort("restart the first shell", [&] {
    const runtime::SessionPtr old = runtime::terminal_session(root_terminal);
    const Path last_directory = old ? old->marks.get().last_cwd : "";
    // The last directory may have been deleted since, or never noted; the process's own directory
    // then serves.
    const Path directory = is_dir(last_directory) ? last_directory : foundation::live_cwd();
    // The shell comes up while the prompt is drawn: a command typed meanwhile waits for it in the terminal.
    const auto shell = launch_persistent_shell(directory);
    // Nothing has been changed yet, so a failed start leaves the old shell registered and open.
    if (!shell->is_alive()) return;
    install_term0(shell);
    // Closed only after the new shell is installed, so that the record does not point to a closed
    // one in between.
    if (old) old->close();
    // Set as the last step: a value means that the new shell is in place.
    started = directory;
  });
  return started;
}

std::string untold_notice(const AttachResult& result) {
  if (!result.started) {
    return "term0's shell took the line and is back at its prompt, but told neither that the command began nor how it "
           "ended: a command changed what the shell tells them with (its builtins, functions, options or traps). "
           "Whether it ran is unknown.";
  }
  return "Unknown whether the command ran, and with what status: term0's shell began it and is back at its prompt "
         "without having told how it ended: a command changed what the shell tells them with (its builtins, "
         "functions, options or traps), and it can tell nothing of the commands after it either.";
}

CommandResult finish_attached(InteractiveSession& shell, const AttachResult& result) {
  switch (result.status) {
    case AttachStatus::done:
      follow_directory(result.cwd);
      break;
    case AttachStatus::detached:
      console().print_format("[dim]● Detached — [bold]{}[/] keeps running in term0. /fg returns to it.[/]",
                             result.command);
      break;
    case AttachStatus::untold: {
      const std::string told = untold_notice(result);
      console().print_text("● " + told, "yellow");
      // It would tell nothing of the next command either.
      follow_directory(shell.marks.get().last_cwd);
      // The new shell takes its directory from the old one's marks, as the line above did for this
      // process.
      if (const std::optional<Path> directory = restart_term0()) {
        console().print_format("[dim]● Started a new shell in {}.[/]", directory->native());
      }
      return {.out = summary_for_model(result), .err = told, .returncode = result.returncode};
    }
    case AttachStatus::replaced:
      follow_directory(shell.marks.get().last_cwd);
      console().print_format(
          "[dim]● term0's shell replaced itself with a new one ([bold]{}[/]); the commands after it "
          "run there.[/]",
          result.command);
      break;
    case AttachStatus::ended: {
      const std::string directory = foundation::live_cwd();
      // Stored in the marks of the shell that ended, because `restart_term0` reads the directory
      // from there; it has to come before the call that replaces the shell.
      shell.marks.lock()->last_cwd = directory;
      safety::store_guard::look_after_shell_end();
      ensure_term0_alive();
      // Leaving the shell is not leaving the program, which a person used to terminals may have meant.
      console().print_format("[dim]● The shell exited; started a new one in {}. To leave, type /quit.[/]", directory);
      break;
    }
  }
  return {.out = summary_for_model(result), .returncode = result.returncode};
}

}  // namespace

std::shared_ptr<InteractiveSession> term0_session() {
  // The cast gives null for a missing session and for one of another type, so callers have a
  // single case to check.
  auto shell = std::dynamic_pointer_cast<InteractiveSession>(runtime::terminal_session(root_terminal));
  return runtime::is_live(shell) ? shell : nullptr;
}

void ensure_term0_alive() {
  // Stays false when the look itself fails, so that a shell whose state cannot be told is
  // replaced.
  bool usable = false;
  best_effort("look at the first shell", [&] { usable = is_usable(term0_session()); });
  if (!usable) restart_term0();
}

// Registers a first shell without starting it, which is left to the caller. Null when the root
// terminal already has a session, or when the default shell is not an absolute path to something
// executable.
std::shared_ptr<InteractiveSession> prepare_term0() {
  const Path shell = default_shell();
  if (runtime::terminal_session(root_terminal) || !shell.is_absolute() || access(shell.c_str(), X_OK) != 0) {
    return nullptr;
  }
  auto session = std::make_shared<InteractiveSession>(SessionOptions{
      .command = default_shell(), .persistent = true, .cwd = foundation::live_cwd(), .greeting_read = true});
  // Has to come before the shell is registered: until it is started it has no process, and a check
  // of term0 would take it for dead and replace it.
  session->count_as_alive_until_started();
  install_term0(session);
  return session;
}

Path maintain_term0() {
  // First, because a new shell may fall back on the process's directory, which has to exist by
  // then.
  recover_deleted_cwd();
  // A shell that died under a detached command takes that news with it when it is replaced.
  report_detached_finish();
  ensure_term0_alive();
  return foundation::live_cwd();
}

Path quick_pwd(const runtime::SessionPtr& session, Seconds timeout) {
  // A command that gives no output, as after a timeout, yields this process's directory instead of
  // an empty path.
  const CommandResult answer = marker_poll_exec(session, "pwd", {.idle_budget = timeout});
  return answer.out.empty() ? current_dir() : Path(answer.out);
}

void sync_cwd_from_term0(const runtime::SessionPtr& session) {
  if (!runtime::is_live(session)) return;
  follow_directory(quick_pwd(session));
  // Notes where the process is now, not what the shell answered, so a directory that could not be
  // entered is not recorded.
  session->marks.lock()->last_cwd = current_dir();
}

void move_term0_to(const Path& directory) { move_shell_to(term0_session(), directory); }

void move_shell_to(const runtime::SessionPtr& shell, const Path& directory) {
  const auto session = std::dynamic_pointer_cast<Session>(shell);
  const std::string_view cd = session ? builtin_prefix(shell_kind_of(*session)) : "";
  // `--` and the quoting keep a name with a leading dash or with spaces a single operand. The
  // marks change only on success, or `last_cwd` would name a place the shell never reached.
  if (marker_poll_exec(shell, fmt::format("{}cd -- {}", cd, shell_quote(directory.native()))).success()) {
    mark_clean(*shell, directory);
  }
}

Path recover_deleted_cwd() {
  // An empty `directory` means that no replacement was found; a filled `lost` means that the
  // process has been moved, and term0 has to follow. With neither, nothing happened.
  const auto [directory, lost] = foundation::ensure_live_cwd();
  if (directory.empty()) {
    console().print("[red]The working directory was deleted and no replacement could be entered.[/]");
  } else if (!lost.empty()) {
    console().print_format("[yellow]⚠ {} no longer exists — moved to {}.[/]", lost.string(), directory.string());
    move_term0_to(directory);
  }
  return directory;
}

CommandResult pty_passthrough(const std::string& command) {
  // Declared outside the `try`, so that the screen returns only after the signal handlers and the
  // hold on the terminal are gone.
  const ScopeExit screen = yield_screen();
  try {
    const TerminalSession handed_over = hold("passthrough", {.mode = Mode::external, .timeout = 10s});
    // The child shares our process group, so the keys that signal it would signal us too.
    const ScopeExit interrupts = on_signal(SIGINT, [] {});
    const ScopeExit quits = on_signal(SIGQUIT, [] {});
    const Child child = spawn({.argv = {default_shell(), "-c", command},
                               .environment = child_environment(),
                               .in = STDIN_FILENO,
                               .out = STDOUT_FILENO,
                               .err = STDERR_FILENO,
                               .group = ProcessGroup::inherit});
    return {.returncode = child.wait().value_or(-1)};
  } catch (const TerminalBusy& busy) {
    return {.err = busy.what()};
  } catch (const OsError& error) {
    // 127 is the status by which shells report a command that could not be found.
    return {.err = fmt::format("Not run: the shell {} could not be started: {}.", default_shell(),
                               errno_text(error.code())),
            .returncode = 127};
  }
}

bool shell_attach_available() {
  return foundation::config_flag("shell_attach") && is_interactive() && isatty(STDOUT_FILENO) == 1 &&
         !seams().agents_view_open();
}

// No value means that there was no result from term0: no live shell, a terminal in use elsewhere,
// or nothing from `run_attached`. A busy shell does give a result, with the message as its error.
std::optional<CommandResult> run_attached_command(const std::string& command) {
  // First, since what it reports may have term0 replaced.
  report_detached_finish();
  const auto shell = term0_session();
  if (!shell) return std::nullopt;
  if (is_busy(*shell)) {
    const std::string message = busy_message(*shell);
    seams().queue_notice(message);
    return CommandResult{.err = message};
  }
  // Lives outside the `try` so that the screen is back before `finish_attached` prints to the
  // console.
  std::optional<AttachResult> result;
  try {
    const ScopeExit screen = yield_screen();
    result = run_attached(*shell, command, real_terminal());
  } catch (const TerminalBusy&) {
    return std::nullopt;
  } catch (const std::exception& error) {
    // The command may still hold the shell. Dirty without `interrupted` makes the next
    // `ensure_term0_alive` replace it rather than try to recover it.
    mark_dirty(*shell);
    console().print_format("[red]term0: {}[/]", describe(error));
    return CommandResult{.err = error.what()};
  }
  return result ? std::optional(finish_attached(*shell, *result)) : std::nullopt;
}

void report_detached_finish() {
  const runtime::SessionPtr shell = runtime::terminal_session(root_terminal);
  const auto result = shell ? take_finished(*shell) : std::nullopt;
  if (!result) return;
  if (const auto term0 = std::dynamic_pointer_cast<InteractiveSession>(shell);
      term0 && (result->status == AttachStatus::untold || result->status == AttachStatus::replaced)) {
    // These two may need a new shell or a change of directory, as after an attached run. The
    // returned result is dropped, as no caller waits for it.
    finish_attached(*term0, *result);
    return;
  }
  // Only the news is given here; `maintain_term0` looks at the shell itself right after this call.
  if (result->status != AttachStatus::done) {
    console().print_format("[dim]● term0: the shell running [bold]{}[/] exited.[/]", result->command);
    return;
  }
  follow_directory(result->cwd);
  console().print_format("[dim]● term0: [bold]{}[/] finished (exit {}).[/]", result->command, result->returncode);
}

void cmd_fg() {
  const auto shell = term0_session();
  if (!shell || !detached_command(*shell)) {
    console().print("[dim]Nothing is running in the background of term0.[/]");
    return;
  }
  // As in `run_attached_command`, the result outlives the screen guard, so the messages below
  // appear on the restored screen.
  std::optional<AttachResult> result;
  try {
    const ScopeExit screen = yield_screen();
    result = resume_attached(*shell, real_terminal());
  } catch (const TerminalBusy& busy) {
    console().print_format("[yellow]Cannot take the terminal: {}[/]", busy.what());
    return;
  }
  if (result) {
    finish_attached(*shell, *result);
  } else {
    console().print("[yellow]Could not reattach to term0.[/]");
  }
}

}  // namespace qorvane::terminal
