#pragma once

#include <string>
#include <string_view>

/// Making a command safe to type into an interactive shell.
namespace qorvane::terminal {

enum class ShellKind { bash, zsh, other };
/// By the base name of the shell's path, without the dash of a login shell.
ShellKind shell_kind(std::string_view program);

/// Ctrl+U: typed before a line, it clears whatever the line editor still holds.
inline constexpr char kill_line = '\x15';

struct PayloadOptions {
  ShellKind shell = ShellKind::bash;
  bool agent_automation = true;  ///< also keep git and installers from asking questions
  bool runner_defined = false;   ///< an earlier line of this shell has defined the runner, which the line calls
  bool drop_unread = false;      ///< read away the lines typed for the command that it left unread
  std::string_view prompt_mark;  ///< what the shell is to draw in front of its prompt, along with the runner
};

/// What `$__qorvane_rc` holds after the line when the shell had no runner to call: no command ends so.
inline constexpr int runner_missing_status = 999;

/// What goes before a builtin's name so that the shell runs its own, whatever function or alias of that name the
/// commands before have left: `command` in a POSIX shell, where `builtin` is unknown. Quoted, so that no alias of
/// the prefix itself applies either.
std::string_view builtin_prefix(ShellKind shell);

/// What a typed command prints around its output: `begin` alone on a line, then `cwd`, ":" and the directory (when
/// asked for), and last `end`, ":" and the exit status.
struct Markers {
  std::string begin;
  std::string end;
  std::string cwd;  ///< empty when it is not asked for
  /// What a prompt command of bash's prints while the command runs: bash runs them there only where it has lost the
  /// rest of the command's text and reads more of it from its terminal.
  std::string reread;
};
/// An agent's command reports its directory (`__QORVANE_SHELL_BEGIN_<id>__`, ...); the user's does not
/// (`__CMD_BEGIN_<id>__`, ...).
Markers command_markers(std::string_view id, bool agent_automation);

/// The line that runs the command between the markers of `id`. Whatever the command holds, the shell reads the line
/// to its end and prints the end marker with the command's status. It runs in the shell itself, without pagers, and
/// leaves the shell's options and error traps as it found them. The line also defines the runner that it calls,
/// unless `runner_defined`: a shell keeps it for the lines that follow. A shell that has lost it prints the end
/// marker with `runner_missing_status`, and runs nothing.
std::string shell_payload_for_pty(std::string_view command, std::string_view id, const PayloadOptions& options);

}  // namespace qorvane::terminal
