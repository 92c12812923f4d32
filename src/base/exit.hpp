#pragma once

#include <functional>

/// The process leaves through here and never runs static destructors, which background threads
/// could still be using.
namespace qorvane {

/// Adds an exit handler. They run newest first, each once; a failure does not stop the others.
void at_exit(std::function<void()> handler);
/// Runs the exit handlers and flushes, without leaving: the step before an `exec`.
void run_exit_handlers();
[[noreturn]] void exit_process(int status);

/// Adds a last-resort handler for `force_exit`, newest first. It must take no lock and must not allocate.
void at_forced_exit(void (*handler)());
/// Leaves at once, whatever other threads hold.
[[noreturn]] void force_exit(int status);

}  // namespace qorvane
