#pragma once

#include "app/options.hpp"
#include "commands/repl_context.hpp"

namespace qorvane::app {

/// Takes lines, typed or injected, and routes each one, until a command or a shutdown ends the run.
void run_input_loop(const Options& options, commands::ReplContext& repl);

}  // namespace qorvane::app
