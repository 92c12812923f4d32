#include "app/wiring.hpp"

#include "agents/supervision/turn_watchers.hpp"
#include "agents/tools.hpp"
#include "app/delegation.hpp"
#include "app/remote_bridge.hpp"
#include "app/shutdown.hpp"
#include "app/user_code.hpp"
#include "commands/completion/completer.hpp"
#include "commands/families.hpp"
#include "commands/host_hooks.hpp"
#include "commands/work/retask.hpp"
#include "context/consolidation.hpp"
#include "engine/seams.hpp"
#include "gateway/seams.hpp"
#include "memory/signals/training_store.hpp"
#include "memory/tools.hpp"
#include "runtime/activity.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/model_window.hpp"
#include "runtime/seams.hpp"
#include "sessions/snapshot.hpp"
#include "sessions/tools.hpp"
#include "terminal/term0.hpp"
#include "terminal/tools.hpp"
#include "tools/catalog/wire.hpp"
#include "tools/coordination/coordinator.hpp"
#include "tools/register.hpp"
#include "ui/agents_view.hpp"
#include "ui/inbox_reader.hpp"
#include "ui/mirror.hpp"
#include "ui/prompt/prompt.hpp"
#include "ui/status_cache.hpp"
#include "work/tools.hpp"

namespace qorvane::app {
namespace {

gateway::ToolOffer offer_tools(bool unified, const std::optional<std::set<std::string>>& allowed_names) {
  const auto wire = tools::to_openai_tools(unified, allowed_names);
  return {.schemas = gateway::SharedJson(wire, &wire->schemas), .name_map = wire->internal_of};
}

class Term0Screen : public terminal::Term0Host {
 public:
  void pause_activity_status() override { runtime::pause_activity_status(); }
  bool agents_view_open() override { return ui::agents_view()->is_open(); }
  void queue_notice(const std::string& text) override { ui::pending_prompt_notice().set(text); }
  void mirror(const std::string& agent_id, std::string_view text) override { ui::mirror().mirror_only(text, agent_id); }
};

class MirrorCleaner : public runtime::AgentObserver {
  void removed(const std::string& agent_id) override { ui::mirror().forget_agent(agent_id); }
};

void fill_seams() {
  ui::install_mirror(runtime::get_current_agent_id);
  runtime::set_agent_observer(std::make_shared<MirrorCleaner>());
  terminal::set_term0_host(std::make_shared<Term0Screen>());
  gateway::seams().foreground_model_served = [](const std::string& model) { ui::status_cache().lock()->model = model; };
  engine::seams().create_checkpoint = [](const Path& directory, const std::string& label) {
    return sessions::snapshot::create(directory, label).value_or(sessions::snapshot::Checkpoint()).sha;
  };
  context::compaction_observer() = context::consolidate_memories_on_compact;
  gateway::seams().offer_tools = offer_tools;
  gateway::seams().capture_exchange = memory::training_store::record;
  engine::seams().observers.emplace_back(agents::supervision::watch_turn);
  gateway::seams().note_model_capability = runtime::note_model_capability;
  terminal::set_workspace_watcher(
      [](const std::string& command) { return tools::get_coord().note_shell_change(command); });
}

void fill_host_hooks() {
  commands::HostHooks& hooks = commands::host_hooks();
  hooks.stop_everything = stop_everything;
  hooks.sign_in_renewed = [](const Json& sign_in) { remote_bridge()->renew(sign_in); };
  hooks.remote_events = [] { return remote_bridge()->agent_id().empty() ? runtime::EventsCallback() : push_to_remote; };
}

void register_tools() {
  terminal::register_terminal_tools();
  tools::register_file_tools();
  tools::register_discovery_tools();
  work::register_work_tools();
  memory::register_memory_tools();
  memory::register_skill_tools();
  agents::register_agent_tools();
  sessions::register_session_tools();
}

}  // namespace

void wire_agent() {
  fill_seams();
  wire_user_code();
  wire_delegation();
  register_tools();
}

void wire_commands() {
  fill_host_hooks();
  ui::prompt_hooks().open_inbox = ui::show_mailbox;
  ui::prompt_hooks().complete = commands::complete_input;
  ui::prompt_hooks().open_retask_view = [] { commands::open_retask_view(); };
  commands::register_help_commands();
  commands::register_appearance_commands();
  commands::register_trust_commands();
  commands::register_hooks_command();
  commands::register_user_commands();
  commands::register_account_commands();
  commands::register_model_command();
  commands::register_backend_command();
  commands::register_config_commands();
  commands::register_policy_command();
  commands::register_tool_commands();
  commands::register_mcp_command();
  commands::register_messages_command();
  commands::register_usage_command();
  commands::register_training_command();
  commands::register_exit_commands();
  commands::register_shell_commands();
  commands::register_memory_command();
  commands::register_skill_command();
  commands::register_progress_command();
  commands::register_session_commands();
  commands::register_context_commands();
  commands::register_undo_commands();
  commands::register_told_command();
  commands::register_debug_command();
  commands::register_trace_commands();
  commands::register_mode_command();
  commands::register_plan_command();
  commands::register_task_command();
  commands::register_work_command();
  commands::register_workflow_command();
  commands::register_retask_command();
}

}  // namespace qorvane::app
