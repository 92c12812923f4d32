#pragma once

#include <string_view>

#include "commands/repl_context.hpp"

namespace qorvane::commands {

/// Runs one slash line. Whatever fails becomes a message; only ExitRequest passes.
/// True when the input loop must end.
bool handle_meta_command(std::string_view line, ReplContext& repl);

}  // namespace qorvane::commands
