#pragma once

#include <string>

#include "commands/repl_context.hpp"
#include "engine/turn_result.hpp"

namespace qorvane::app {

/// Runs one turn of the current agent with all that a person at the terminal needs meanwhile: the live
/// region, typed instructions, Esc, the two-step Ctrl+C and progress reports. A failure inside the
/// engine is reported and comes back as a result. Main thread only.
engine::TurnResult run_foreground_turn(const commands::ReplContext& repl, const std::string& input,
                                       bool continue_thread);

}  // namespace qorvane::app
