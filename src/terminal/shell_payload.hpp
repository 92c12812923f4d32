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
};

/// What `$__qorvane_rc` holds after the line when the shell had no runner to call: no command ends so.
inline constexpr int runner_missing_status = 999;

/// The command as a piece of a shell line. Whatever the command holds, the rest of the line still
/// runs, with its status in `$__qorvane_rc`. It runs in the shell itself, without pagers, and leaves the shell's
/// options and error traps as it found them. The line also defines the runner that it calls, unless
/// `runner_defined`: a shell keeps it for the lines that follow.
std::string shell_payload_for_pty(std::string_view command, const PayloadOptions& options);

}  // namespace qorvane::terminal
