#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/tool.hpp"

/// What the handlers of the shell, terminal and session tools share.
namespace qorvane::terminal {

using runtime::SessionPtr;
using runtime::tool_error;
using runtime::tool_ok;
using runtime::ToolCtx;
using runtime::ToolResult;

void register_shell_tool();
void register_named_terminal_tools();
void register_session_tools();

/// Set when the turn is interrupted or the calling agent is aborted.
Event abort_event_of(const ToolCtx& ctx);
/// The `cwd` argument, resolved against the caller's directory; that directory without one.
Path requested_directory(const Json& args, const ToolCtx& ctx);

/// `fallback` for a missing argument, no value for one that is not of the type.
std::optional<int64_t> whole_arg(const Json& args, std::string_view name, int64_t fallback);
std::optional<double> number_arg(const Json& args, std::string_view name, double fallback);

/// Each reader has its own position in a session's output, 0 at first.
size_t read_cursor(runtime::ShellSession& session, const std::string& reader);
void set_read_cursor(runtime::ShellSession& session, const std::string& reader, size_t position);
/// Waits up to `timeout` for output beyond `position`.
void await_output(runtime::ShellSession& session, size_t position, Seconds timeout);
/// Types keys in the model's notation and returns what the program prints in the next moment.
runtime::OutputSlice type_and_observe(runtime::ShellSession& session, const std::string& keys, bool press_enter);

}  // namespace qorvane::terminal
