#pragma once

#include <string_view>

/// Tells an instance that an agent may drive apart from one a person started: a nested instance in a
/// sub-terminal, or any descendant of a shell, session or job that this program runs (term0's shell
/// included, since the user's typed commands share it). Such an instance must not widen what a model
/// may do, whatever its input says.
namespace qorvane::terminal {

/// Put into the environment of everything this program starts, tmux windows included.
inline constexpr const char* agent_mark_variable = "QORVANE_AGENT_DRIVEN";

/// Called once at start-up, before anything is started: notes whether the mark came with the
/// environment, and then sets it for every process started from here.
void mark_descendants();
/// Whether the mark came with the environment this process was started with, so that a restart in
/// place passes on no mark that it did not get.
bool launched_with_mark();

/// Whether an agent may be driving this instance: the mark came with it, or one of its ancestors runs
/// this program, is in a process group that a running instance has recorded under its `run/`, or is
/// the first process of the pane of a sub-terminal that an instance opened. A process that detaches
/// itself (`setsid`, a double fork, a window the program did not make) is beyond this.
bool started_by_agent();

}  // namespace qorvane::terminal
