#include "agents/tools/common.hpp"

#include "agents/employees/store.hpp"
#include "agents/tools.hpp"
#include "runtime/current_agent.hpp"
#include "tui/symbols.hpp"

namespace qorvane::agents {

void register_agent_tools() {
  register_spawn_tools();
  register_wait_tools();
  register_message_tools();
  register_roster_tools();
}

Spawner spawner_of(const ToolCtx& ctx) {
  const auto current = runtime::get_current_agent();
  return {or_default(ctx.agent_id, current ? current->id : ""), ctx.deps, ctx.session, ctx.events_cb};
}

Outcome check_names(const Json& records) {
  for (const Json& record : records.items()) {
    if (Outcome valid = check_agent_id(record["name"].text()); !valid) return valid;
  }
  return Outcome::success();
}

ChildSpec batch_child(const Json& record, std::string task, std::string context) {
  ChildSpec spec{.task = std::move(task),
                 .name = text_arg(record, "name"),
                 .role = text_arg(record, "role"),
                 .spawn_context = std::move(context)};
  best_effort([&] { spec.contract = normalize(record["contract"]); });
  return spec;
}

std::string entry_heading(const std::string& agent_id, bool succeeded) {
  return fmt::format("\n─── [{}] {} ───", succeeded ? tui::symbols::OK : tui::symbols::FAIL, agent_id);
}

}  // namespace qorvane::agents
