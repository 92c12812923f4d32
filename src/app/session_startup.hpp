#pragma once

#include "app/options.hpp"
#include "commands/repl_context.hpp"

namespace qorvane::app {

/// Gives the top-level instance its live session: archives what this terminal left open, and starts a new one
/// and switches to the saved one that the command line asks for. Without such a request the new record is left
/// to the caller (`commands::open_live_session`): nothing in the first frame needs it. Failures are reported, not
/// thrown.
void open_session(const Options& options, commands::ReplContext& repl);
/// Removes, on a thread of its own, the old sidecars of every directory and the records of conversations
/// that never began.
void sweep_session_files();

}  // namespace qorvane::app
