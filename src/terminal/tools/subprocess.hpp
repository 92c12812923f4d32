#pragma once

#include <optional>
#include <string>

#include "runtime/tool.hpp"

namespace qorvane::terminal {

struct SubprocessOptions {
  Path cwd;
  std::optional<std::string> input;  ///< none: the null device
  Seconds idle_budget{};
  Event abort;
};

/// Runs a command under `/bin/sh` in a session of its own, without a terminal. Whatever it has
/// started ends with the call.
runtime::ToolResult exec_in_subprocess(const std::string& command, const SubprocessOptions& options);

}  // namespace qorvane::terminal
