/*
 * Connects the areas of the program by storing functions of one area in the seams of another, so
 * that the lower areas need not include the upper ones. wire_agent fills the gateway, terminal,
 * runtime, context and engine seams and registers the tools; wire_commands adds the command and
 * prompt seams and the slash commands. The seams are shared objects reached through accessor
 * functions. Most entries are plain assignments, but the turn observers are appended, so the
 * wiring must run only once.
 */
#include "app/wiring.hpp"

#include "agents/supervision/turn_watchers.hpp"
#include "agents/tools.hpp"
#include "app/delegation.hpp"
#include "app/hosted_app.hpp"
#include "app/prompt_lab.hpp"
#include "app/remote_bridge.hpp"
#include "app/shutdown.hpp"
#include "app/user_code.hpp"
#include "bridge/app_tools.hpp"
#include "bridge/contracts/tools.hpp"
#include "bridge/storage/tools.hpp"
#include "commands/completion/completer.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/seams.hpp"
#include "commands/work/retask.hpp"
#include "context/consolidation.hpp"
#include "context/seams.hpp"
#include "engine/seams.hpp"
#include "gateway/seams.hpp"
#include "labs/evolution/workers.hpp"
#include "memory/signals/training_store.hpp"
#include "memory/tools.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/model_window.hpp"
#include "runtime/seams.hpp"
#include "sessions/snapshot.hpp"
#include "sessions/tools.hpp"
#include "terminal/seams.hpp"
#include "terminal/tools.hpp"
#include "tools/catalog/wire.hpp"
#include "tools/coordination/coordinator.hpp"
#include "tools/register.hpp"
#include "ui/inbox_reader.hpp"
#include "ui/mirror.hpp"
#include "ui/prompt/prompt.hpp"
#include "ui/seams.hpp"
#include "ui/status_cache.hpp"
#include "web/tools.hpp"
#include "work/tools.hpp"
#include "workflow/zrn/tools.hpp"
#include "workflow/zrt/tools.hpp"

namespace qorvane::app {
namespace {

gateway::ToolOffer offer_tools(bool unified, const std::optional<std::set<std::string>>& allowed_names) {
  const auto wire = tools::to_openai_tools(unified, allowed_names);
  // The schemas are handed over as a pointer into the wire object together with its owner, so that
  // they live as long as the offer does and need no copy of their own.
  return {.schemas = gateway::SharedJson(wire, &wire->schemas),
          .name_map = wire->internal_of,
          .free_of_credentials_under = tools::judged_free_of_credentials(unified, *wire)};
}

void fill_gateway_seams(gateway::Seams& seams) {
  seams.offer_tools = offer_tools;
  seams.offered_schema_chars = tools::offered_chars;
  // The temporary lock lasts until the end of the statement, so the assignment happens while the
  // cache is held.
  seams.foreground_model_served = [](const std::string& model) { ui::status_cache().lock()->model = model; };
  seams.note_model_capability = runtime::note_model_capability;
  seams.capture_exchange = memory::training_store::record;
}

void fill_terminal_seams(terminal::Seams& seams) {
  // The view is looked up at each call, not when the seam is filled. It must therefore be in place
  // by the time the terminal first asks.
  seams.agents_view_open = [] { return ui::seams().agents_view->is_open(); };
  seams.queue_notice = [](const std::string& text) { ui::pending_prompt_notice().set(text); };
  // The seam passes the agent first and the text second; mirror_only takes them the other way
  // round.
  seams.mirror = [](const std::string& agent_id, std::string_view text) { ui::mirror().mirror_only(text, agent_id); };
  seams.files_changed_by = [](const std::string& command) { return tools::get_coord().note_shell_change(command); };
}

void fill_seams() {
  // The mirror is given the function itself rather than its result, so that it can ask for the
  // current agent later, when output arrives.
  ui::install_mirror(runtime::get_current_agent_id);
  fill_gateway_seams(gateway::seams());
  fill_terminal_seams(terminal::seams());
  runtime::seams().agent_removed = [](const std::string& agent_id) { ui::mirror().forget_agent(agent_id); };
  context::seams().summary_committed = context::consolidate_memories_on_compact;
  // The hash is declared outside the guarded step. If the snapshot fails, the engine receives an
  // empty string instead of an error, and the turn can go on without a checkpoint.
  engine::seams().create_checkpoint = [](const Path& directory, const std::string& label) {
    std::string sha;
    best_effort("take a checkpoint snapshot", [&] { sha = sessions::snapshot::create(directory, label).sha; });
    return sha;
  };
  engine::seams().checkpoint_turn_ended = [](const Path& directory, const std::string& sha) {
    best_effort("note the end of the turn in the snapshots",
                [&] { sessions::snapshot::note_turn_ended(directory, sha); });
  };
  // Observers are added to a list, unlike the single-function seams above. A second run of this
  // function would leave each of these watchers in it twice.
  engine::seams().observers.emplace_back(agents::supervision::watch_turn);
  engine::seams().observers.emplace_back(watch_hosted_app_prompt);
  engine::seams().observers.emplace_back(labs::evolution::watch_turn_for_ideas);
}

void fill_command_seams(commands::Seams& seams) {
  seams.stop_everything = stop_everything;
  seams.sign_in_renewed = [](const Json& sign_in) { remote_bridge()->renew(sign_in); };
  // Decided anew at each call: while the bridge has no agent id the result is an empty callback,
  // and once it has one it is push_to_remote. A caller that keeps the result does not notice a
  // later change.
  seams.remote_events = [] { return remote_bridge()->agent_id().empty() ? runtime::EventsCallback() : push_to_remote; };
}

void register_tools() {
  // The list is written out by hand, one call per family. A new family of built-in tools stays
  // unknown to the agent until its registration is added here.
  labs::evolution::register_evolution_tools();
  terminal::register_terminal_tools();
  tools::register_file_tools();
  tools::register_discovery_tools();
  work::register_work_tools();
  memory::register_memory_tools();
  memory::register_skill_tools();
  agents::register_agent_tools();
  sessions::register_session_tools();
  web::register_web_tools();
  workflow::zrt::register_workflow_tools();
  workflow::zrn::register_zrn_tool();
  bridge::contracts::register_contract_tools();
  bridge::register_app_tools();
  bridge::storage::register_storage_tools();
}

}  // namespace

void wire_agent() {
  // The seams come first, so that the steps after them, and the tools they register, find the
  // hooks between the areas already filled.
  fill_seams();
  wire_user_code();
  wire_delegation();
  wire_prompt_lab();
  register_tools();
}

void wire_commands() {
  // These seams serve the prompt and the slash commands, so a run without them can stop at
  // wire_agent. Code shared by both kinds of run must not count on them being filled.
  fill_command_seams(commands::seams());
  ui::seams().open_inbox = ui::show_mailbox;
  ui::seams().complete = commands::complete_input;
  ui::seams().open_retask_view = [] { commands::open_retask_view(); };
  // Asks the command registry at the time of the call. The answer can therefore take in commands
  // registered further down, although the seam is filled before them.
  ui::seams().agent_switch_offered = [] { return commands::is_offered("/agent"); };
  // As with the tools, a command exists only if its family is registered here. Several of these
  // calls cover a group of commands, so the names do not map one to one to what the user can type.
  commands::register_help_commands();
  commands::register_appearance_commands();
  commands::register_trust_commands();
  commands::register_hooks_command();
  commands::register_extensions_command();
  commands::register_version_command();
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
  commands::register_web_commands();
  commands::register_media_commands();
  commands::register_password_command();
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
  commands::register_agent_commands();
  commands::register_hire_command();
  commands::register_roster_commands();
  commands::register_station_command();
  commands::register_app_command();
  commands::register_term_command();
  commands::register_debug_command();
  commands::register_trace_commands();
  commands::register_mode_command();
  commands::register_plan_command();
  commands::register_task_command();
  commands::register_work_command();
  commands::register_workflow_command();
  commands::register_zrt_command();
  commands::register_zrn_command();
  commands::register_retask_command();
  commands::register_handoff_command();
  commands::register_shared_command();
  commands::register_prop_command();
  commands::register_evolve_command();
}

}  // namespace qorvane::app
