#pragma once

#include <string_view>

namespace qorvane::commands {

/// Prints the list of all commands, or the help of one.
void show_help(std::string_view command = {});
/// Lets the user pick a command, and queues it as if typed.
void run_command_palette();

}  // namespace qorvane::commands
