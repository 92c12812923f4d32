#pragma once

#include <sys/types.h>

/// What a persistent shell runs of its own accord once the program is done with it, while nothing types into it: a
/// trap on a signal that another process sends or a background job's end, its idle timer, a timed event, a hook of
/// its line editor. None of that is inside a command, and the model may have set it there, so once the model has run
/// a command in a shell, whatever that shell runs of its own accord is the model's. The kernel tells it: a shell that
/// waits for its next line runs no instruction until something wakes it, and the count of what it has run is no
/// state of the shell's own that a command could set back.
namespace qorvane::terminal::idle_shells {

/// A command of the model's begins in `shell`, a shell on a pseudo-terminal of ours.
void note_model_command(pid_t shell);

/// The program is done with `shell` for now: a command (the model's or the person's) has ended there and the shell
/// waits for its next line. What it has run so far is accounted for. It waits a moment for a shell that is still
/// drawing its prompt; one that never settles counts as having run since.
void note_at_rest(pid_t shell);

/// Whether the model has run a command in `shell` (started at `start`, in clock ticks since boot) and the shell has
/// run since the program was last done with it.
bool ran_of_its_own(pid_t shell, int64_t start);

/// The program ends `shell` now: that end is not the shell's own.
void note_closing(pid_t shell);

/// `shell` has ended: whether it ended of its own accord after the model had run a command there.
bool ended_after_model(pid_t shell);

/// Whether a shell where the model ran a command has ended of its own accord since the model's last command began,
/// running its exit trap as it did.
bool ended_of_its_own();

}  // namespace qorvane::terminal::idle_shells
