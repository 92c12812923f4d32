#pragma once

#include "runtime/tool_registry.hpp"
#include "work/tools.hpp"

namespace qorvane::work {

/// Calls the work tools as the primary agent of one session would.
class WorkTools : public testing::Test {
 protected:
  WorkTools() { register_work_tools(); }

  Json call(const std::string& name, const Json& args = {}) { return runtime::get_registry().invoke(name, args, ctx); }
  Json call_json(const std::string& name, std::string_view args) { return call(name, Json::parse(args)); }
  /// Empty when the call succeeds.
  std::string error_of(const std::string& name, std::string_view args = "{}") {
    return call_json(name, args)["error"].str();
  }

  runtime::ToolCtx ctx{.agent_id = "primary", .session_id = "session"};
};

}  // namespace qorvane::work
