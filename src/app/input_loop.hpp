#pragma once

#include <functional>

#include "app/options.hpp"
#include "commands/repl_context.hpp"

namespace qorvane::app {

/// Takes lines, typed or injected, and routes each one, until a command or a shutdown ends the run. The prompt is
/// drawn at once; `before_first_line` runs before the first line is routed.
void run_input_loop(const Options& options, commands::ReplContext& repl,
                    const std::function<void()>& before_first_line = {});

}  // namespace qorvane::app
