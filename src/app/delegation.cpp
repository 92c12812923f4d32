#include "app/delegation.hpp"

#include "agents/children/spawn.hpp"
#include "agents/delegated_work.hpp"
#include "agents/employees/assignment.hpp"
#include "agents/employees/store.hpp"
#include "agents/roles.hpp"
#include "agents/supervision/auto_pilot.hpp"
#include "agents/tools/live_block.hpp"
#include "agents/worktree/sweep.hpp"
#include "app/host.hpp"
#include "engine/seams.hpp"
#include "engine/tool_scope.hpp"
#include "engine/turn.hpp"
#include "fleet/adoption.hpp"
#include "fleet/station.hpp"
#include "foundation/project.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/inbox.hpp"
#include "runtime/seams.hpp"
#include "tui/console.hpp"
#include "ui/seams.hpp"
#include "work/seams.hpp"

namespace qorvane::app {
namespace {

using tui::console;

class AgentFiles : public runtime::AgentStore {
  void save(const runtime::AgentPtr& agent) override { agents::save_agent_state(agent); }
  void remove(const std::string& agent_id) override { agents::delete_agent_state(agent_id); }
  bool restore(runtime::AgentInfo& agent) override {
    const auto record = agents::load_agent_state(agent.id);
    if (record) agents::apply_persisted_state(agent, *record);
    return record.has_value();
  }
};

void fill_engine_seams(engine::Seams& seams) {
  seams.observers.emplace_back(agents::watch_delegated_work);
  seams.role_prompt = [](const std::string& name) {
    const agents::SpecialistRole* role = agents::get_role(name);
    return engine::RolePrompt{agents::get_role_system_prompt(name), role ? role->confidence_threshold : 0};
  };
  seams.role_allows_tool = agents::is_tool_allowed_for_role;
  seams.record_branch_usage = agents::record_usage;
  seams.route_pending_plan = [](engine::Turn& turn) {
    std::vector<std::pair<std::string, std::string>> routed;
    const Strings plan = agents::supervision::auto_pilot::take_pending_plan();
    if (plan.empty()) return routed;
    const auto results = fleet::station_service().route_parallel(
        turn.agent_id, plan, {turn.deps, turn.session, turn.events_cb}, turn.run_id, turn.session_id,
        static_cast<int>(foundation::config_int("auto_pilot_max_parallel")));
    // Each line names its subtask, so that the model need not match results to the plan by their order.
    for (size_t index = 0; index < results.size() && index < plan.size(); ++index) {
      routed.emplace_back(results[index].agent_id,
                          fmt::format("{} — {}", collapse_spaces(plan[index]), results[index].message));
    }
    return routed;
  };
  seams.spawn_helper = [](engine::Turn& turn, const std::string& role, const std::string& task) {
    return agents::spawn_subagent({turn.agent_id, turn.deps, turn.session, turn.events_cb},
                                  {.task = task, .role = role});
  };
}

void fill_work_seams(work::Seams& seams) {
  seams.open_branches = agents::summarize_open;
  seams.drain_branches = [](const std::string& owner, const std::string& reason) {
    for (const auto& branch : agents::open_branches(owner)) branch->drain(reason);
  };
  seams.render_contract = [](const Json& stored) {
    const auto contract = agents::normalize(stored);
    return contract ? agents::render(*contract) : "";
  };
}

}  // namespace

void wire_delegation() {
  runtime::seams().agent_store = std::make_shared<AgentFiles>();
  runtime::seams().terminal_controller = fleet::terminal_controller();
  runtime::seams().check_may_direct = engine::check_may_direct;
  runtime::seams().tools_beyond = engine::tools_beyond;
  fill_engine_seams(engine::seams());
  fill_work_seams(work::seams());
  ui::seams().parallel_tables_live = agents::parallel_block_is_live;
  ui::seams().pause_parallel_tables = agents::pause_all_parallel_live_displays;
}

void wake_employees_on_triggers() {
  runtime::set_trigger_wake_callback([](const std::string& id, const Json& message) {
    try {
      if (!agents::start_agent_assignment({.agent_id = id, .task = agents::wake_task(message), .deps = get_loop_deps()})
               .outcome)
        console().print_format("[dim]trigger-wake: could not start assignment for '{}'[/]", id);
    } catch (const std::exception& error) {
      console().print_format("[dim]trigger-wake error for '{}': {}[/]", id, error.what());
    }
  });
}

void reap_worktrees() {
  try {
    const agents::SweepResult swept = agents::reap_all_worktree_roots(foundation::live_cwd());
    if (!swept.reaped.empty()) {
      console().print_format(
          "[dim]Reclaimed {} orphaned sub-agent worktree(s); any uncommitted work is saved as a patch under "
          ".qorvane/worktrees/.reaped/.[/]",
          swept.reaped.size());
    } else if (!swept.archived.empty()) {
      console().print("[dim]Saved the work of an orphaned sub-agent as a patch under .qorvane/worktrees/.reaped/.[/]");
    }
    if (!swept.error.empty()) console().print_format("[dim]Worktree sweep incomplete: {}[/]", swept.error);
  } catch (const std::exception& error) {
    console().print_format("[dim]Worktree sweep skipped: {}[/]", error.what());
  }
}

}  // namespace qorvane::app
