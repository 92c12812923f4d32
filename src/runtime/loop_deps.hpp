#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/scope.hpp"
#include "gateway/chat.hpp"
#include "runtime/shell_session.hpp"
#include "tui/console.hpp"

namespace qorvane::runtime {

/// A finished command, as it is shown.
struct CommandOutput {
  std::string command;
  int returncode = 0;
  std::string output;
  int depth = 0;
  Seconds elapsed{};
};

/// Everything a turn needs from the program around it. A host copies the shared instance and
/// replaces what differs, such as where approvals are asked. The first four members must be set; a
/// caller tests any other before using it.
struct LoopDeps {
  using CommandApproval = std::function<bool(const std::string& command, const std::string& reason)>;
  using FileApproval =
      std::function<bool(const std::string& path, const std::string& preview, const std::string& reason)>;

  std::function<std::optional<std::string>(const Path&)> read_file = read_text;
  /// The built-in project prompt template.
  std::function<std::string()> generate_prompt;
  std::function<gateway::ChatResult(const gateway::ChatRequest&)> call_backend;
  std::shared_ptr<tui::Console> console;
  /// False for a host that draws elsewhere: the turn then shows nothing live on the terminal.
  bool render_terminal = true;
  /// False for a host where the user cannot type commands such as `/compact`.
  bool takes_commands = true;

  /// Without one, whatever needs that approval is refused.
  CommandApproval request_command_approval;
  FileApproval request_file_write_approval;
  FileApproval request_file_delete_approval;
  /// Asks about an action that no standing approval covers, and offers no "always". Without it,
  /// `request_command_approval` is asked.
  CommandApproval request_confirmation;
  /// Whether the approvals above can reach a person now; without it, they can. A refusal while they
  /// cannot is nobody's answer: the call is refused for want of a channel, not by the user.
  std::function<bool()> can_ask;
  bool nobody_to_ask() const { return can_ask && !can_ask(); }

  std::function<void(const CommandOutput&)> display_command_output;
  std::function<void(const Json::Array& tasks, const std::string& agent_id)> display_task_list;
  std::function<void(const Json& summary)> display_retask;
  /// Shows a spinner until the scope ends. Without it the message is printed once.
  std::function<ScopeExit(const std::string& message)> status;
  /// Where a report for the user goes when the console does not reach them (a run without a terminal).
  /// Without it, the console shows the report.
  std::function<void(const std::string& text)> tell_user;
  /// Text for the end of every step's system prompt.
  std::function<std::string()> capability_prompt;
};

using DepsPtr = std::shared_ptr<const LoopDeps>;

}  // namespace qorvane::runtime
