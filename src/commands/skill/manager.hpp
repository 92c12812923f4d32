#pragma once

namespace qorvane::commands {

/// The full-screen list of the skills, where they are inspected, loaded and unloaded. Needs a terminal.
void show_skill_manager();

}  // namespace qorvane::commands
