#pragma once

/// One function for each family of slash commands. `app/wiring.cpp` calls them all.
namespace qorvane::commands {

void register_help_commands();

}  // namespace qorvane::commands
