#pragma once

#include <optional>
#include <string>

#include "engine/turn.hpp"

/// User code that may answer a shell command in place of the shell. Both throw what that code raises.
namespace qorvane::extensions {

/// Asks the project's `loop.py`.
std::optional<std::string> ask_project_loop_hook(const std::string& command, engine::Turn& turn, engine::Step& step);
/// Asks the loaded extensions.
std::optional<std::string> ask_extensions(const std::string& command, engine::Turn& turn, engine::Step& step);

}  // namespace qorvane::extensions
