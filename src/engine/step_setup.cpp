/*
 * Readies a step and keeps the turn's state in line with it. `begin_step` first leaves a vanished
 * directory, then stops on an abort or an interrupt, and otherwise settles the model, the
 * authorised tools and, out of these, the visible ones. `take_typed_lines` brings in what the user
 * typed meanwhile and chooses the visible tools again, so it relies on the `authorised` set that
 * `begin_step` filled. `compact_terminal_history` depends on neither and shortens the stored rows.
 */
#include "engine/step_setup.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "context/fitting.hpp"
#include "context/history.hpp"
#include "context/terminal_history.hpp"
#include "engine/tool_scope.hpp"
#include "foundation/project.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/inbox.hpp"
#include "runtime/journal.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/stand_in.hpp"
#include "tools/catalog/routing.hpp"
#include "tools/coordination/coordinator.hpp"

namespace qorvane::engine {
namespace {

void take_inbox(Turn& turn) {
  const std::string owner = runtime::tree_agent_id(turn.agent_id, *turn.state);
  // Drained messages join those the turn already holds, and the whole list is stored. When there
  // are none at all, `_inbox` is left as it was.
  for (Json& message : runtime::drain_inbox(owner)) turn.inbox.push_back(std::move(message));
  if (!turn.inbox.empty()) turn.state->set("_inbox", turn.inbox);
}

/// A lab's command is for the lab, whether or not one is there to take it.
bool is_for_a_lab(Turn& turn, const std::string& line) {
  // Compares the whole first word: "/evolve faster" is a lab's, "/evolver" is not and stays
  // ordinary text.
  const std::string command = split_once(trim(line), " ").first;
  if (!is_one_of(command, {"/evolve", "/prompt"})) return false;
  bool taken = false;
  // Once one observer has taken the line, `||` keeps it from being offered to the next.
  turn.notify([&](TurnObserver& observer) { taken = taken || observer.take_lab_command(turn, trim(line)); });
  if (!taken) turn.console().print_format("\n[yellow]{} is not available; the line was ignored.[/yellow]", command);
  return true;
}

}  // namespace

void choose_visible_tools(Turn& turn, Step& step) {
  runtime::AgentState& state = *turn.state;
  const std::string query =
      join_present({turn.input, state.text("_assignment_task"), state.text("_dynamic_context_query")}, "\n");
  step.visible = *context::fit_tool_names(visible_tool_names_for_task(query, state, step.authorised), state);
  // Follows the visible set, not the authorised one, so it has to be set again at each choice.
  state.set("_direct_commands_readable", step.visible.contains("terminal.read"));
}

runtime::ModelChoice chosen_model(const Turn& turn) {
  return runtime::resolve_agent_model(turn.agent,
                                      {turn.state->text("_model_override"), turn.state->text("_provider_override")});
}

void recover_cwd(Turn& turn, int step_index) {
  const std::string recorded = turn.state->text("cwd");
  auto [live, gone] = foundation::ensure_live_cwd(recorded);
  // The agent's own directory, such as a worktree, can go while the process stands elsewhere.
  if (gone.empty() && !recorded.empty() && !is_dir(recorded)) gone = recorded;
  // Acts only when a directory was lost and a different live one is known; otherwise the recorded
  // path stays.
  if (live.empty() || gone.empty() || gone == live) return;

  turn.state->set("cwd", live.string());
  turn.note_warning(fmt::format(
      "The working directory {} no longer exists; now working in {}. Paths relative to the old directory are gone.",
      gone.string(), live.string()));
  runtime::journal::append("cwd_recovered", Json::object({{"loop", step_index},
                                                          {"agent_id", turn.agent_or(runtime::primary_agent_id)},
                                                          {"run_id", turn.run_id},
                                                          {"gone", gone.string()},
                                                          {"now", live.string()}}));
}

Stop begin_step(Turn& turn, Step& step) {
  recover_cwd(turn, step.index);
  tools::get_coord().maybe_update();
  // Clears what an earlier step left, so that an old completion cannot pass for this step's.
  turn.completion_source = CompletionSource::none;
  step.debug_loop = runtime::next_debug_loop();

  // Tested before the interrupt: when both are set, the turn ends as aborted and the agent's
  // status says so.
  if (turn.agent && turn.agent->abort_event.is_set()) {
    turn.state->set("lastReply", "(aborted by control plane)");
    runtime::set_guarded(turn.agent->status, runtime::AgentStatus::aborted);
    return ExitReason::aborted;
  }
  if (turn.interrupt.is_set()) {
    turn.state->set("lastReply", "(interrupted by user)");
    turn.console().print("\n[yellow]Interrupted by user (Ctrl+C).[/yellow]");
    return ExitReason::interrupted;
  }

  // Worked out once per state: `has` is also true for a stored empty result, so later steps do not
  // search the history again.
  if (!turn.state->has("_direct_commands")) {
    turn.state->set("_direct_commands", context::pending_direct_commands(turn.earlier_history()));
  }
  turn.context.use_model(chosen_model(turn).model);
  // Has to precede `choose_visible_tools`, which picks from this set.
  step.authorised = allowed_tool_names_for_state(*turn.state, turn.agent_id);
  choose_visible_tools(turn, step);
  take_inbox(turn);
  return std::nullopt;
}

bool take_typed_lines(Turn& turn, Step& step) {
  Strings lines = turn.typed_lines->drain();
  // The region is told of every drained line, so this comes before the labs' commands are removed.
  if (const auto region = turn.console().region(); region && !lines.empty()) region->consume(lines);
  std::erase_if(lines, [&](const std::string& line) { return is_for_a_lab(turn, line); });
  // Labs' commands alone do not count as input: the thread stays as it is and the caller gets
  // false.
  if (lines.empty()) return false;

  const std::string text = join(lines, "\n");
  // The new text goes into the routing query before the tools are chosen, so that it can influence
  // which ones the model sees.
  turn.state->update([&](Json& state) { tools::extend_routing_query(state, text); });
  choose_visible_tools(turn, step);
  turn.console().print_format("\n[accent]│[/accent] [success]›[/success] {}", text);
  // The same prefixed message goes to the chat history and the thread, so both tell it apart from
  // the turn's first input.
  const std::string message = "[Supplementary instruction from user]: " + text;
  turn.chat_history->append_user(message);
  turn.context.append(runtime::Message::user(message));
  turn.note("- User supplementary: " + text);
  return true;
}

void compact_terminal_history(Turn& turn) {
  // The forced value can only tighten the limit: with 8 configured, a forced 3 gives 3 and a
  // forced 20 still gives 8. When absent it is INT64_MAX, and the configured value holds.
  const int64_t keep =
      std::min(foundation::config_int("microcompact_keep"), turn.state->integer("_force_micro_keep", INT64_MAX));
  turn.state->update([&](Json& state) {
    Json& rows = state.slot("terminalHistory");
    rows = context::microcompact_history(std::move(rows), keep);
  });
}

}  // namespace qorvane::engine
