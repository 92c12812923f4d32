#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"

/// Signs in an agent's recent tool calls that it is stuck. They only observe: the turn decides.
namespace qorvane::runtime {

struct LoopWarning {
  std::string_view key;  ///< stable, such as "same_command_repeat"
  std::string message;   ///< for the model
  /// Shown, but never a reason to end the turn.
  bool advisory_only = false;
};

/// The warnings that the rows of a state's `terminalHistory` give.
std::vector<LoopWarning> detect_loop_warnings_typed(const Json& terminal_history);
/// Only their messages.
Strings detect_loop_warnings(const Json& terminal_history);

/// The shape of a command: literals, directories and numbers are blurred; file names and read offsets stay.
std::string command_fingerprint(std::string_view command);

}  // namespace qorvane::runtime
