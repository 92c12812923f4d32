#pragma once

#include <string>

#include "commands/repl_context.hpp"

namespace qorvane::app {

/// Runs a line as the user's own shell would, after the policy has allowed it, and records it in the conversation.
void run_typed_command(commands::ReplContext& repl, const std::string& line);

}  // namespace qorvane::app
