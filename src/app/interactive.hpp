#pragma once

#include "app/options.hpp"

namespace qorvane::app {

/// Starts up and runs the REPL until the process ends. Returns only the status of a run that could not begin.
int run_interactive(const Options& options);

/// Says that Ctrl+C has ended the start-up, and returns the exit status for that.
int announce_cancellation();

}  // namespace qorvane::app
