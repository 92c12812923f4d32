#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/arguments.hpp"

/// What an instance that an agent may drive refuses: every command that widens what a model may do or
/// answers a trust question. Neither `--yes` nor an answer on standard input gets past it.
namespace qorvane::commands {

/// The command as the refusal names it ("/policy disabled"), when `command` (the table's name) with
/// these arguments is one of those. `/policy` and `/mode` judge what they are about to do themselves.
std::optional<std::string> widening_command(std::string_view command, const SlashLine& call);

/// Prints the refusal and answers true when an agent may drive this instance; false, and nothing
/// printed, otherwise.
bool refused_to_agent(std::string_view command);

}  // namespace qorvane::commands
