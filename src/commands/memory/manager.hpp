#pragma once

namespace qorvane::commands {

/// The full-screen list of the visible memories. Needs a terminal.
void show_memory_manager();

}  // namespace qorvane::commands
