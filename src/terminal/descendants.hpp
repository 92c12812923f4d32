#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

/// What the model's commands start stays below this program: it is the child subreaper, so that a
/// process which detaches itself (`setsid -f`, a double fork, `nohup … &`, a daemon) is adopted here
/// and not by init. This is how the guard of the stores knows that a process of the model still runs,
/// and how an instance started from a detached script still finds this program among its ancestors.
namespace qorvane::terminal::descendants {

/// Called once at start-up, before anything is started. Orphans are collected on every SIGCHLD, but
/// only those adopted: a child that this program started itself is left to the code that waits for
/// it. At exit, the orphans that the model's commands left running are ended.
void become_subreaper();

/// The processes below this program that the model's commands started and that still run: all below
/// its shells, sessions and jobs (a persistent shell itself excepted), and every adopted orphan that
/// no command of the person's started. MCP servers, hosted applications and browser stacks are the
/// program's standing helpers and do not count, nor does what they start. Once `note_model_tmux` was
/// called, what started since in the panes of the tmux server the program runs in counts as well.
std::vector<pid_t> model_processes();

/// A command of the model's names tmux. When this program runs inside a tmux server, what starts in its
/// panes from now on counts as the model's too: a window there is no descendant of the program.
void note_model_tmux();

/// Code inside this program (its Python) has forked `child` for the program itself: the child is no orphan that
/// the program adopted, even in a session of its own, and it is left to the code that waits for it.
void note_forked_here(pid_t child);

/// The model (or a page) has typed into the shell `shell` on a pseudo-terminal of ours. What the shell does
/// itself (a redirection, a builtin) starts no process, so from now on the shell counts as the model's too,
/// while it runs.
void note_model_typed(pid_t shell);

/// A call of the model's that began at `from` (clock ticks since boot) has ended. When a process began in a pane of
/// the tmux server this program runs in since then, the model drove the server, whatever it called the program
/// that did, and what starts in its panes from then on counts as the model's, as after `note_model_tmux`.
void note_panes_started_since(int64_t from);

/// This program has opened a sub-terminal as a window of the tmux server it runs in: what runs there is
/// the model's, though no descendant.
void note_tmux_window();

/// The command of the person's that runs now runs in the shell where the model's commands ran, whose functions
/// and traps may start things beside it: what it leaves running counts as the model's while it runs, and still
/// stays when the program ends.
void person_command_in_model_shell();

/// Held while a command that the person typed runs: the orphans it leaves are the person's, and they
/// stay when the program ends.
class PersonCommand {
 public:
  PersonCommand();
  PersonCommand(const PersonCommand&) = delete;
  PersonCommand& operator=(const PersonCommand&) = delete;
  ~PersonCommand();

 private:
  uint64_t id_;
};

}  // namespace qorvane::terminal::descendants
