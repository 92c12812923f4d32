#pragma once

#include <string>

#include "runtime/shell_session.hpp"

namespace qorvane::fleet {

/// Starts the user's shell for a terminal that a deployment needs: `term0` as a persistent shell, any
/// other name as a sub-terminal. Throws the refusal of a controlled process, and "Terminal did not start."
runtime::SessionPtr start_station_terminal(const std::string& name);

/// The user's shell.
std::string user_shell();

}  // namespace qorvane::fleet
