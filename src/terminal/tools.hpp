#pragma once

namespace qorvane::terminal {

/// Registers `shell.exec`, the `terminal.*` and `session.*` tools, and `sleep`.
void register_terminal_tools();

}  // namespace qorvane::terminal
