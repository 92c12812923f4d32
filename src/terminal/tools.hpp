#pragma once

#include <functional>
#include <string>

#include "base/text.hpp"

namespace qorvane::terminal {

/// Registers `shell.exec`, the `terminal.*` and `session.*` tools, and `sleep`.
void register_terminal_tools();

/// Asked after every shell command for the files that this instance had read and that have changed.
using WorkspaceWatcher = std::function<Strings(const std::string& command)>;
void set_workspace_watcher(WorkspaceWatcher watcher);

}  // namespace qorvane::terminal
