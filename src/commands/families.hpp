/*
 * Declares the functions that put slash commands into the command registry. Every one takes no
 * argument and returns nothing, so its whole effect is the registration. The definitions for
 * /help, /hooks and /memory are each a single register_command call that ties the command's name
 * to a handler and to completions for its arguments.
 */
#pragma once

/// One function for each family of slash commands. `app/wiring.cpp` calls them all.
namespace qorvane::commands {

// The functions show_help and run_command_palette are not declared here but in commands/help.hpp,
// because other code calls them directly and not through the registry.
void register_help_commands();
void register_appearance_commands();
void register_trust_commands();
void register_hooks_command();
void register_extensions_command();
void register_version_command();
void register_user_commands();
void register_account_commands();
void register_model_command();
void register_backend_command();
void register_config_commands();
void register_policy_command();
void register_tool_commands();
void register_mcp_command();
void register_messages_command();
void register_usage_command();
void register_web_commands();
void register_media_commands();
void register_password_command();
void register_training_command();
void register_exit_commands();
void register_shell_commands();
void register_memory_command();
void register_skill_command();
void register_progress_command();
void register_session_commands();
void register_context_commands();
void register_undo_commands();
void register_told_command();
void register_agent_commands();
void register_hire_command();
void register_roster_commands();
void register_station_command();
void register_app_command();
void register_term_command();
void register_debug_command();
void register_trace_commands();
void register_mode_command();
void register_plan_command();
void register_task_command();
void register_work_command();
void register_workflow_command();
void register_zrt_command();
void register_zrn_command();
void register_retask_command();
void register_handoff_command();
void register_shared_command();
void register_prop_command();
void register_evolve_command();
void register_prompt_command();

}  // namespace qorvane::commands
