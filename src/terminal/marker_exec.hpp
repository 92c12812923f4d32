#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "terminal/session.hpp"

/// Running one command in a persistent shell: it is typed between markers, and its output and status
/// are cut out from between them. A time-out is always an idle budget, the time without new output
/// after which the command is presumed stuck, and never a limit on the running time.
namespace qorvane::terminal {

/// The configured idle budget.
Seconds shell_idle_timeout();

struct AgentRunOptions {
  Seconds idle_budget = shell_idle_timeout();
  Event abort;
  std::string via = "deployment_terminal";
};
/// Runs an agent's command and returns a tool result. It carries the `shell_stuck` flag when the
/// shell could not be brought back to its prompt.
Json exec_in_deployed_shell(const std::string& command, Session& shell, const AgentRunOptions& options = {});

/// Gives the line that answers a prompt; no value interrupts the command.
using AnswerFunction = std::function<std::optional<std::string>(const std::string& prompt)>;

struct UserRunOptions {
  Seconds idle_budget = shell_idle_timeout();
  bool strip_ansi_codes = true;
  Event abort;
  AnswerFunction answer;  ///< without one, a prompt is only silence
  /// The user types to the command while it runs; what it leaves unread is dropped when it ends.
  bool typed_to = false;
};
/// Runs a command on the user's behalf. Every refusal and failure is a result with status -1.
CommandResult marker_poll_exec(const runtime::SessionPtr& session, const std::string& command,
                               const UserRunOptions& options = {});

}  // namespace qorvane::terminal
