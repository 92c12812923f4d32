/*
 * Sets up and carries out the tool calls of one browser job: a context that approves its own
 * commands, names cut from the request id, and calls passed on to the shared tool registry.
 */
#include "bridge/browser_work.hpp"

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "runtime/tool_registry.hpp"

namespace qorvane::bridge {

runtime::ToolCtx approved_tool_context(const runtime::DepsPtr& base) {
  // The dependencies are copied before the approval callback is replaced, so the caller's own
  // object keeps the callback it had.
  auto deps = std::make_shared<runtime::LoopDeps>(base ? *base : runtime::LoopDeps{});
  deps->request_command_approval = [](const std::string&, const std::string&) { return true; };
  return runtime::ToolCtx{.deps = std::move(deps), .cwd = current_dir().string()};
}

std::string work_name(std::string_view prefix, const std::string& req_id) {
  return std::string(prefix) + last_chars(req_id, 6);
}

Json call_tool(const std::string& name, const Json& params, runtime::ToolCtx& ctx) {
  return runtime::get_registry().invoke(name, params, ctx);
}

void close_work_session(const std::string& name, runtime::ToolCtx& ctx) {
  best_effort("close the browser session", [&] { call_tool("browser.close", Json::object({{"name", name}}), ctx); });
}

int64_t whole_number(const Json& payload, std::string_view field, int64_t fallback) {
  const Json& value = payload[field];
  if (value.is_null()) return fallback;
  // Booleans are ruled out before the conversion, so true ends in the error below whatever to_int
  // would make of it.
  const std::optional<int64_t> number = value.is_bool() ? std::nullopt : value.to_int();
  if (!number) throw ValueError(fmt::format("'{}' must be a whole number, not {}", field, value.compact()));
  return *number;
}

}  // namespace qorvane::bridge
