#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "gateway/chat.hpp"
#include "runtime/step_errors.hpp"
#include "runtime/tool.hpp"

/// A tool call on its way through a step.
namespace qorvane::engine {

using ToolSet = std::set<std::string>;

struct PreparedCall {
  std::string name;
  Json arguments;
  std::string display_name;
  std::string call_id;
  /// The one short text that names what the call does.
  std::string salient;
  /// Whether it types into a shell, and so has to pass the command policy.
  bool is_shell_flavored = false;
};

/// `position` and `step` count from 0.
PreparedCall prepare_tool_call(const gateway::ToolCall& call, size_t position, int step);
std::string step_call_id(size_t position, int step);
std::string salient_arg(std::string_view name, const Json& arguments);
/// What the command policy judges: the bare command as it will run, never its label.
std::string policy_command(const PreparedCall& call);

/// The outcome of one call, as `terminalHistory` keeps it.
struct CallRow {
  std::string tool;
  std::string call_id;
  std::string command;  ///< the salient argument
  std::string output;   ///< as the model reads it
  /// None for a terminal call that is still under way.
  std::optional<int64_t> returncode;
  /// None for a call that the gates refused.
  std::optional<double> elapsed_seconds;
  Json page_ref;
  bool repeat_blocked = false;

  bool failed() const { return runtime::step_failed(returncode); }
  Json to_json() const;
};

/// Has the registry run the call. A tool that gives way to an interrupt has failed like any other, so
/// that the step is still recorded and the turn closed.
runtime::ToolResult invoke_tool(const PreparedCall& call, runtime::ToolCtx& ctx);

}  // namespace qorvane::engine
