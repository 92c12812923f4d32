#pragma once

/// One function for each family of slash commands. `app/wiring.cpp` calls them all.
namespace qorvane::commands {

void register_help_commands();
void register_trust_commands();
void register_exit_commands();
void register_shell_commands();
void register_progress_command();

}  // namespace qorvane::commands
