#pragma once

#include <optional>

#include "terminal/process_table.hpp"
#include "terminal/session.hpp"
#include "terminal/shell_payload.hpp"

namespace qorvane::terminal {

/// The kind of shell that the session runs. A sub-terminal's command is not the shell's path; it runs under the user's
/// shell.
ShellKind shell_kind_of(Session& shell);

/// Reclaims a shell whose foreground program never returned, and marks it clean or dirty. The program
/// gets signals only: typed characters could be taken for an answer. A command that the user detached
/// from is left alone. Call it with the command lock held.
bool recover_stuck_shell(Session& shell, Seconds probe_timeout = 2s);

/// The shell holds its terminal and waits for the next line: out of line mode, as its editor reads one, or blocked
/// reading the terminal in line mode, as a shell without an editor does. What it runs for a command (its prompt
/// commands and hooks, what its prompt substitutes) is over by then.
bool awaits_next_line(Session& shell);

/// Where the shell waits at its prompt for the next line, once it does, waiting at most `most` for that. It comes to
/// its prompt the same way each time, so the same spot is its prompt again, while a read of its own within a command
/// (`read -e`, `vared`, a `read` in line mode) waits further in. No value where the kernel does not show the spot.
std::optional<BlockedSpot> prompt_spot(Session& shell, Seconds most);

/// Has a shell at its prompt draw a new one, and gives the lines it takes beyond its last; no value when the shell does
/// not answer.
std::optional<size_t> fresh_prompt_breaks(Session& shell);

/// Whether the shell still answers a line typed to it, once it is at its prompt: a shell whose commands a trap skips,
/// or whose builtins are beyond repair, does not.
bool answers(Session& shell);

/// Notes that the shell is back at its prompt, and in `directory` when that is known.
void mark_clean(runtime::ShellSession& shell, const std::string& directory = {});
/// Notes that a command may still hold the shell.
void mark_dirty(runtime::ShellSession& shell);
/// Notes that the shell has been found unable to tell of its commands: it is of no further use, and nothing makes it
/// clean again.
void mark_untold(runtime::ShellSession& shell);
/// Where the shell's process is, as the kernel tells it; "" when it does not.
std::string shell_directory(runtime::ShellSession& shell);

}  // namespace qorvane::terminal
