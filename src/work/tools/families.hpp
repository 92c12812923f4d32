#pragma once

#include "runtime/tool_registry.hpp"
#include "work/tools.hpp"

namespace qorvane::work {

using runtime::flag_arg;
using runtime::missing_argument;
using runtime::text_arg;
using runtime::tool_error;
using runtime::tool_ok;
using runtime::ToolCtx;
using runtime::ToolResult;

void bind_task_tools();
void bind_plan_tools();
void bind_completion_tools();
void bind_status_tools();
void bind_retask_tools();

/// A list as the result, with its `count`.
inline ToolResult counted(Json::Array items) {
  const size_t count = items.size();
  return tool_ok(std::move(items), {{"count", count}});
}

/// The handler, with the program's own errors reported by their bare message.
inline runtime::ToolHandler reporting_errors(runtime::ToolHandler handler) {
  return [handler = std::move(handler)](const Json& args, ToolCtx& ctx) {
    try {
      return handler(args, ctx);
    } catch (const Error& error) {
      return tool_error(error.what());
    }
  };
}

}  // namespace qorvane::work
