#include "labs/prompt/tools.hpp"

#include "labs/prompt/store.hpp"
#include "runtime/agents.hpp"
#include "runtime/tool_registry.hpp"

namespace qorvane::labs::prompt_lab {
namespace {

/// The lab of the worker's branch, which need not be the project the process is in now.
std::string caller_lab_root(const runtime::ToolCtx& ctx) {
  const runtime::AgentPtr agent = ctx.agent_id.empty() ? nullptr : runtime::get_agent(ctx.agent_id);
  return agent ? agent->state->text("_prompt_lab_root") : ctx.state->text("_prompt_lab_root");
}

runtime::ToolResult lab_draft(const Json& args, runtime::ToolCtx& ctx) {
  try {
    ProjectScope scope(caller_lab_root(ctx));
    const Json patch =
        draft_patch(args["branch_id"].text(), args["title"].text(), args["content"].text(), args["rationale"].text(),
                    args["diagnosis"].text(), args["tests"].is_array() ? args["tests"] : Json::array());
    const std::string id = patch["id"].str();
    return runtime::tool_ok(
        fmt::format("Prompt Lab patch {} drafted. It is NOT active. Ask the user to run /prompt test {} and review it.",
                    id, id),
        {{"patch_id", id}});
  } catch (const Error& error) {
    return runtime::tool_error(error.what());
  }
}

}  // namespace

void register_prompt_lab_tools() { runtime::bind_tools("prompt", {{"prompt.lab_draft", lab_draft}}); }

}  // namespace qorvane::labs::prompt_lab
