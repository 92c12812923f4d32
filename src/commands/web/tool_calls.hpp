#pragma once

#include <string>

#include "base/json.hpp"

namespace qorvane::commands {

/// Calls a built-in tool for the user, in the working directory, with Esc and Ctrl+C to cancel.
/// Throws ui::BlockingOperationCancelled when the user cancels.
Json call_tool_for_user(const std::string& name, Json args, std::string_view waiting);

/// Prints a tool's answer: its text, or its error in red.
void print_tool_result(const Json& result);

}  // namespace qorvane::commands
