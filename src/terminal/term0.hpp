#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "terminal/interactive_session.hpp"
#include "terminal/marker_exec.hpp"

/// term0, the user's own shell: typed commands run in it, and the process follows its directory.
///
/// Before each prompt call `maintain_term0`. For a typed command try `run_attached_command` when
/// `shell_attach_available`; failing that, `pty_passthrough` for an interactive program, else
/// `marker_poll_exec` on `term0_session()` followed by `sync_cwd_from_term0`.
namespace qorvane::terminal {

/// Null when term0 is missing or has ended.
std::shared_ptr<InteractiveSession> term0_session();
/// Starts and registers term0, or replaces a dead or stuck shell in its last directory. Silent, and
/// never throws: after a failure the next call tries again.
void ensure_term0_alive();
/// Registers term0 at start-up with a shell that is not started yet, and that counts as alive until it is: the
/// caller starts it on a thread of its own. Null, with nothing registered, when term0 is there already or the shell
/// is no program that can be run: `ensure_term0_alive` then says why.
std::shared_ptr<InteractiveSession> prepare_term0();
/// `recover_deleted_cwd`, `report_detached_finish` and `ensure_term0_alive`. Returns the directory in use.
Path maintain_term0();

/// The shell's directory; ours when it cannot say.
Path quick_pwd(const runtime::SessionPtr& session, Seconds timeout = 2s);
/// Moves the process to the shell's directory.
void sync_cwd_from_term0(const runtime::SessionPtr& session);
/// Moves term0 to a directory, unless it is gone or busy with a detached command.
void move_term0_to(const Path& directory);
/// The same for any persistent shell.
void move_shell_to(const runtime::SessionPtr& shell, const Path& directory);
/// Moves the process and term0 out of a deleted directory, and says so. Empty when no directory can be entered.
Path recover_deleted_cwd();

/// Runs a program on the real terminal itself. Nothing is captured; a signal reads as its negative.
CommandResult pty_passthrough(const std::string& command);

bool shell_attach_available();
/// Runs a command in term0 with the real terminal attached; `out` is what the model is told.
/// No value when attaching was not possible and nothing was sent.
std::optional<CommandResult> run_attached_command(const std::string& command);
/// Reports, once, a detached command that has finished.
void report_detached_finish();
/// `/fg`: returns to the detached command.
void cmd_fg();

}  // namespace qorvane::terminal
