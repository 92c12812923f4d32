#pragma once

#include <string>

#include "commands/repl_context.hpp"

/// A line on its way through the conversation: recorded, answered, and the outcome kept.
namespace qorvane::app {

/// Returns the agent's reply, or why the turn failed.
Outcome run_chat_turn(commands::ReplContext& repl, const std::string& line);
/// Picks up a turn that stopped short, in the same thread of messages.
void continue_chat_turn(commands::ReplContext& repl, const std::string& input);
/// Types the line into the program that the agent left running, and tells the agent what came of it.
void send_to_program(commands::ReplContext& repl, const std::string& line);

/// Adds the user's line to the history and tells those who watch. `input_kind` is "prompt", "shell" or "interactive".
void record_user_line(commands::ReplContext& repl, const std::string& line, std::string_view input_kind);
/// Keeps what outlives a turn of `state` as the conversation's state.
void carry_state(commands::ReplContext& repl, runtime::AgentState& state);

}  // namespace qorvane::app
