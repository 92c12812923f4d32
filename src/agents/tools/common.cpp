/*
 * Common ground of the agent tools: it registers their groups, settles on whose behalf a call
 * acts, and turns a batch's JSON records into child specs.
 */
#include "agents/tools/common.hpp"

#include "agents/employees/store.hpp"
#include "agents/tools.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/stand_in.hpp"
#include "tui/symbols.hpp"

namespace qorvane::agents {

void register_agent_tools() {
  register_spawn_tools();
  register_wait_tools();
  register_message_tools();
  register_roster_tools();
}

std::string caller_of(const ToolCtx& ctx) { return runtime::tree_agent_id(ctx.agent_id, *ctx.state); }

Spawner spawner_of(const ToolCtx& ctx) {
  Spawner spawner{.parent_id = ctx.agent_id, .deps = ctx.deps, .session = ctx.session, .events_cb = ctx.events_cb};
  if (!spawner.parent_id.empty()) return spawner;
  if (const auto current = runtime::get_current_agent()) {
    spawner.parent_id = current->id;
  } else if (!ctx.run_id.empty()) {
    spawner.parent_id = runtime::ensure_stand_in(ctx.state, ctx.depth);
    spawner.events_cb = runtime::agents_calls(ctx.events_cb);  // an editor shows the calls, not the words
  }
  return spawner;
}

Outcome check_names(const Json& records) {
  for (const Json& record : records.items()) {
    // The first name that is refused decides the outcome; an empty list passes.
    if (Outcome valid = check_agent_id(record["name"].text()); !valid) return valid;
  }
  return Outcome::success();
}

ChildSpec batch_child(const Json& record, std::string task, std::string context) {
  ChildSpec spec{.task = std::move(task),
                 .name = text_arg(record, "name"),
                 .role = text_arg(record, "role"),
                 .spawn_context = std::move(context)};
  // The contract is assigned only once `normalize` has returned, so a throw leaves it at its
  // default and the child keeps its task, name and role.
  best_effort("read an agent's contract", [&] { spec.contract = normalize(record["contract"]); });
  return spec;
}

std::string entry_heading(const std::string& agent_id, bool succeeded) {
  return fmt::format("\n─── [{}] {} ───", succeeded ? tui::symbols::OK : tui::symbols::FAIL, agent_id);
}

}  // namespace qorvane::agents
