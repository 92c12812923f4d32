#pragma once

#include "runtime/terminals.hpp"
#include "terminal/tools/common.hpp"

/// The tools that type into a named terminal and read from it.
namespace qorvane::terminal {

/// The terminal that a call names.
struct NamedTerminal {
  std::string name;
  runtime::TerminalPtr record;
  SessionPtr session;  ///< may be null
};

ToolResult terminal_not_found(const std::string& name);

ToolResult terminal_send(const NamedTerminal& terminal, const Json& args, ToolCtx& ctx);
ToolResult terminal_read(const NamedTerminal& terminal, const Json& args, ToolCtx& ctx);
ToolResult terminal_scroll(const NamedTerminal& terminal, const Json& args, ToolCtx& ctx);
ToolResult terminal_wait(const NamedTerminal& terminal, const Json& args, ToolCtx& ctx);

}  // namespace qorvane::terminal
