#include "runtime/script_tool.hpp"

#include "script/host.hpp"

namespace qorvane::runtime {

std::optional<Tool> tool_from_script(const script::Value& record) {
  if (!script::imported("builtins", "isinstance").call({record, script::imported("tools", "Tool")}).truthy()) return {};
  Tool tool{.name = record.attr("name").text(),
            .description = record.attr("description").json().text(),
            .schema = record.attr("schema").json()};
  for (const std::string& label : record.attr("capabilities").json().strings()) tool.capabilities.insert(label);
  tool.invoke = [invoke = record.attr("invoke")](const Json& args, ToolCtx& ctx) {
    const script::Value reduced =
        script::imported("tools", "ToolCtx").call({ctx.agent_id, ctx.directory().string(), ctx.depth});
    return invoke.call({args, reduced}).json();
  };
  return tool;
}

}  // namespace qorvane::runtime
