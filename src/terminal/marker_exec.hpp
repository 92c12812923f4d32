#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/locked.hpp"
#include "base/text.hpp"
#include "terminal/session.hpp"

/// Running one command in a persistent shell: it is typed between markers, and its output and status
/// are cut out from between them. A time-out is always an idle budget, the time without new output
/// after which the command is presumed stuck, and never a limit on the running time.
namespace qorvane::terminal {

/// What the model is told of a command that the user's interrupt stopped, or kept from starting.
inline constexpr std::string_view cancelled_by_user = "Command aborted: cancelled by the user before it finished";
inline constexpr std::string_view not_run_cancelled = "Command aborted: cancelled by the user before it started";

/// The configured idle budget.
Seconds shell_idle_timeout();

struct AgentRunOptions {
  Seconds idle_budget = shell_idle_timeout();
  Event abort;
  std::string via = "deployment_terminal";
};
/// Runs an agent's command and returns a tool result. It carries the `shell_stuck` flag when the
/// shell could not be brought back to its prompt, or can tell nothing of its commands: either way it is of no
/// further use.
Json exec_in_deployed_shell(const std::string& command, Session& shell, const AgentRunOptions& options = {});

/// Gives the line that answers a prompt; no value interrupts the command.
using AnswerFunction = std::function<std::optional<std::string>(const std::string& prompt)>;

/// Lines that the user types for a running command, handed from the keyboard's thread to the command's. The command
/// takes them once the shell has begun it, so that a shell that reads ahead cannot take them for its next command;
/// what is typed after the command has ended is never taken.
class TypedLines {
 public:
  void push(std::string line);
  Strings take();
  const Event& ready() const { return ready_; }

 private:
  Locked<Strings> lines_;
  Event ready_;
};

struct UserRunOptions {
  Seconds idle_budget = shell_idle_timeout();
  bool strip_ansi_codes = true;
  Event abort;
  AnswerFunction answer;  ///< without one, a prompt is only silence
  /// What the user types to the command while it runs; what the command leaves unread is dropped when it ends.
  std::shared_ptr<TypedLines> typed;
};
/// Runs a command on the user's behalf. Every refusal and failure is a result with status -1.
CommandResult marker_poll_exec(const runtime::SessionPtr& session, const std::string& command,
                               const UserRunOptions& options = {});

}  // namespace qorvane::terminal
