#include "app/chat_turn.hpp"

#include <malloc.h>

#include "app/local_agents.hpp"
#include "app/remote_bridge.hpp"
#include "app/startup.hpp"
#include "app/turn_runner.hpp"
#include "base/utf8.hpp"
#include "commands/sessions/conversation.hpp"
#include "commands/work/plan.hpp"
#include "context/carry.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/session_id.hpp"
#include "runtime/terminals.hpp"
#include "runtime/ui_hub.hpp"
#include "terminal/term0.hpp"
#include "ui/output_blocks.hpp"
#include "work/plan_mode.hpp"

namespace qorvane::app {
namespace {

using commands::ReplContext;
using tui::console;

/// Runs a turn, and has term0 follow the agent to where it went.
engine::TurnResult take_turn(ReplContext& repl, const std::string& input, bool continue_thread = false) {
  engine::TurnResult result = run_foreground_turn(repl, input, continue_thread);
  repl.interactive_session = result.session;
  if (const Path directory = result.state->text("cwd"); is_dir(directory)) terminal::move_term0_to(directory);
  return result;
}

void finish_turn(ReplContext& repl, const std::string& line, const engine::TurnResult& result) {
  result.record_reply(*repl.chat_history);
  repl.last_original_input = line;
  carry_state(repl, *result.state);
  commands::save_turn(repl, {.last_user_input = line, .exit_reason = std::string(to_string(result.exit_reason))});
  malloc_trim(0);  // what the turn and its saving freed would otherwise stay resident at the prompt
}

/// What the program made of the line, shown to the user and worded for the agent.
std::string exchange_with_program(ReplContext& repl, const std::string& line) {
  runtime::ShellSession& program = *repl.interactive_session;
  const size_t before = program.output_total();
  program.send_keys(line + "\n");
  program.wait_for_end(500ms, {});
  if (program.output_total() == before) program.read_output(1s);

  const std::string whole = program.full_output();
  repl.state->set("lastOutput", whole);
  if (!program.is_alive()) {
    ui::display_command_output({program.command(), program.returncode(), whole});
    return fmt::format(
        "The interactive program exited.\nFinal output:\n{}\n\nOriginal user input: {}\nWhat should we do next?",
        first_chars(whole, 3000), line);
  }
  const std::string fresh = strip_ansi(program.output_from(before));
  ui::display_command_output({program.command(), -1, fresh});
  return fmt::format(
      "User input (sent to {}): {}\nProgram output:\n{}\n\nFull session output so far: {} bytes.\n"
      "Decide: send more keys, start a different command, or close the session.",
      program.command(), line, first_chars(fresh, 2000), char_count(whole));
}

}  // namespace

void record_user_line(ReplContext& repl, const std::string& line, std::string_view input_kind) {
  repl.chat_history->append_user(line, input_kind);
  commands::save_live_session(repl,
                              input_kind == "prompt" ? sessions::SyncOptions{line, line} : sessions::SyncOptions{});
  const Json::Array events{Json::object({{"type", "user"}, {"content", line}})};
  remote_bridge()->push_events(events);
  const runtime::AgentPtr agent = runtime::get_current_agent();
  runtime::ui_hub().ingest(agent ? agent->id : "", events,
                           or_default(runtime::agent_scope_terminal(agent), runtime::root_terminal));
}

void carry_state(ReplContext& repl, runtime::AgentState& state) {
  repl.state->assign(*context::prepare_state_for_repl(state));
  bind_current_agent_runtime(repl);
}

Outcome run_chat_turn(ReplContext& repl, const std::string& line) {
  if (work::plan_mode::is_pending_task()) {
    work::plan_mode::enter_plan_mode(line, runtime::ensure_session_id(*repl.state));
    console().print("[green]PLAN task set from this message.[/]");
  }
  record_user_line(repl, line, "prompt");
  if (lacks_sign_in(repl.sign_in)) {
    const Outcome refusal = Outcome::failure("Not authenticated. Use /login first.");
    console().print_text(refusal.message, "yellow");
    return refusal;
  }
  engine::TurnResult result = take_turn(repl, line);
  if (commands::show_plan_approval_menu()) {
    console().print("[dim]Re-running task in ACT mode...[/]");
    repl.state->assign(*result.state);
    result = take_turn(repl, line, true);
  }
  const std::string answer =
      result.success() ? engine::harvest_agent_reply(&result, {}) : engine::describe_exit_reason(result);
  finish_turn(repl, line, result);
  return {result.success(), answer};
}

void continue_chat_turn(ReplContext& repl, const std::string& input) {
  finish_turn(repl, input, take_turn(repl, input, true));
}

void send_to_program(ReplContext& repl, const std::string& line) {
  console().print_format("[dim yellow]> {}[/]", line);
  record_user_line(repl, line, "interactive");
  const std::string report = exchange_with_program(repl, line);
  if (!lacks_sign_in(repl.sign_in)) return finish_turn(repl, line, take_turn(repl, report));
  if (!repl.interactive_session->is_alive()) std::exchange(repl.interactive_session, nullptr)->close();
  carry_state(repl, *repl.state);
  commands::save_turn(repl);
}

}  // namespace qorvane::app
