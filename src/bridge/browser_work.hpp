#pragma once

#include <string>

#include "base/json.hpp"
#include "runtime/loop_deps.hpp"
#include "runtime/tool.hpp"

/// What the remote web test and the site analysis share: one approval covers every browser action
/// of the work, which runs in a throwaway browser session through the tool registry.
namespace qorvane::bridge {

/// A context for the work's tool calls: the host interface of `base` with command approvals
/// answered yes, no agent and no sign-in, and the process's working directory.
runtime::ToolCtx approved_tool_context(const runtime::DepsPtr& base);

/// `prefix` and the last six characters of the request id: the name of the work's browser session
/// and of its thread.
std::string work_name(std::string_view prefix, const std::string& req_id);

/// The tool's result record; never throws, but for an interruption.
Json call_tool(const std::string& name, const Json& params, runtime::ToolCtx& ctx);

/// Closes the work's browser session; a failure to close is ignored.
void close_work_session(const std::string& name, runtime::ToolCtx& ctx);

/// A whole number from the payload, `fallback` when absent. Throws ValueError naming the field.
int64_t whole_number(const Json& payload, std::string_view field, int64_t fallback);

}  // namespace qorvane::bridge
