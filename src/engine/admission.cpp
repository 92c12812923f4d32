/*
 * Carries a turn from its options to the point where its first step can run. It fills in and trims
 * the state, settles the objective, lets a pending plan rewrite the input, and hands that input to
 * the thread. After that the turn is announced to extensions and the journal, helpers are started
 * and observers attached. The order matters, because later stages read `turn.input` and the state
 * as earlier ones left them. The loop limit worked out on the way is the return value.
 */
#include "engine/admission.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "context/terminal_history.hpp"
#include "engine/signal_recorder.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/context_budget.hpp"
#include "runtime/journal.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/short_memory.hpp"
#include "work/phases.hpp"
#include "work/work_graph.hpp"

namespace qorvane::engine {
namespace {

void prepare_state(Turn& turn, bool continue_thread) {
  const std::string cwd = turn.cwd();
  // The parent id is read through `guarded`, and the output limit from the state, before the
  // update begins, so the callback works only with ready values.
  const std::string parent_id = turn.agent ? runtime::guarded(turn.agent->parent_id) : "";
  const int64_t output_limit = 2 * runtime::tool_result_chars("", turn.state.get());
  turn.state->update([&](Json& state) {
    const auto set_default = [&](std::string_view key, Json value) {
      // Keeps what a carried state already holds; only missing keys get the default.
      if (!state.has(key)) state.set(key, std::move(value));
    };
    set_default("_task_cwd", cwd);
    set_default("_agent_id", turn.agent_id);
    set_default("_parent_agent_id", parent_id.empty() ? Json() : Json(parent_id));
    set_default("lastReply", "");
    set_default("terminalHistory", Json::array());
    // A new thread drops the tools and context query picked up during the old one; a continued
    // thread still relies on them.
    if (!continue_thread) {
      state.erase("_dynamic_tool_names");
      state.erase("_dynamic_context_query");
    }
    // Only a top-level turn trims the inherited rows and starts with no rules satisfied; a nested
    // turn leaves both alone.
    if (turn.depth == 0) {
      state.set("terminalHistory", context::trim_carried_outputs(state.take("terminalHistory")));
      state.set("_satisfied_rule_ids", Json::array());
    }
    state.set("shortTermMemory", runtime::trim_short_term_memory(state["shortTermMemory"].str()));
    // `lastOutput` joins the outputs of a whole step, hence twice the limit of a single result.
    state.set("lastOutput", runtime::trim_text(state["lastOutput"].str(), output_limit));
    state.set("_run_id", turn.run_id).set("_overflow_retry", 0);
  });
}

void mark_for_tracing(Json::Array& messages) {
  // Searching from the back marks just the newest user message; a history without one stays
  // unchanged.
  const auto newest = std::find_if(messages.rbegin(), messages.rend(),
                                   [](const Json& message) { return message["role"].str() == "user"; });
  if (newest != messages.rend()) newest->set("detail_trace", true);
}

/// The input, unless a plan or a workflow is under way: its objective outlasts single turns.
void set_objective(Turn& turn) {
  // Blank input leaves the earlier objective standing.
  if (const std::string input = trim(turn.input); !input.empty()) turn.state->set("objective", input);
  best_effort("note the active work item", [&] {
    const auto item = work::get_active_work(turn.task_cwd(), turn.session_id);
    if (!item) return;
    turn.state->set("_work_id", item->id);
    // Set after the input, so an open item's own objective replaces it. A closed item, or one
    // without an objective of its own, leaves the input in place.
    if (item->has_own_objective() && !item->is_closed()) turn.state->set("objective", item->objective);
  });
}

int loop_limit(const TurnOptions& options) {
  const int limit = options.max_loops_override.value_or(static_cast<int>(foundation::config_int("max_loops")));
  // Checked before the phase limit is looked at, so a bad configured value throws even when a
  // phase would have supplied a number.
  if (limit <= 0) throw ValueError("max_loops_override must be greater than 0");
  // An explicit override beats the phase. With 50 configured and a phase limit of 12 the result is
  // 12; with an override of 5 it is 5; with a phase limit of 0 it is 50.
  const int phase_limit = options.max_loops_override ? 0 : work::phases::get_phase_max_loops();
  return phase_limit > 0 ? phase_limit : limit;
}

void spawn_phase_helpers(Turn& turn) {
  // Without a spawning hook the workflow is not looked up at all.
  const auto workflow = seams().spawn_helper ? work::phases::get_active_workflow() : std::nullopt;
  if (!workflow) return;
  const std::string task =
      fmt::format("Assist the active workflow phase '{}' for: {}. Return a concise phase-specific result.",
                  workflow->current() ? workflow->current()->name : "?", or_default(workflow->description, turn.input));
  for (const std::string& role : work::phases::get_auto_spawn_roles()) {
    const std::string child_id = seams().spawn_helper(turn, role, task);
    // A role whose helper did not start stays unmarked.
    if (!child_id.empty()) work::phases::mark_auto_spawned(role, child_id);
  }
}

void route_pending_plan(Turn& turn) {
  if (!seams().route_pending_plan) return;
  std::string routed;
  for (const auto& [agent_id, message] : seams().route_pending_plan(turn)) {
    routed += fmt::format("{}: {}\n", or_default(agent_id, "unassigned"), message);
  }
  // With nothing routed the input is left exactly as it was, without an empty heading.
  if (routed.empty()) return;
  turn.input =
      fmt::format("[Automatically routed tasks]\n{}Collect child results; handle unassigned tasks yourself.\n{}",
                  routed, turn.input);
}

}  // namespace

int admit(Turn& turn, const TurnOptions& options, int nesting) {
  prepare_state(turn, options.continue_thread);
  if (foundation::config_flag("detail")) turn.chat_history->update(mark_for_tracing);
  // Runs before the plan is routed, so that the objective is the user's own text and not the
  // routed list put in front of it.
  if (turn.depth == 0) set_objective(turn);
  // The routed plan goes in front of the user's text, so it has to be there before the thread takes it.
  if (turn.depth == 0 && !turn.agent_id.empty()) route_pending_plan(turn);
  turn.context.open(turn.input, options.continue_thread);
  turn.publish(TurnPhase::preparing);

  // Background and continued turns report a null `human_text`, so extensions can tell typed text
  // from generated input.
  const bool typed_by_user = !turn.background && !options.continue_thread;
  emit_event("turn.start", turn.with_ids().merge(Json::object({{"agent_id", turn.agent_or("main")},
                                                               {"cwd", turn.cwd()},
                                                               {"depth", nesting},
                                                               {"foreground", !turn.background},
                                                               {"human_text", typed_by_user ? turn.input : Json()}})));
  // This may throw after "turn.start" was emitted; the guard in `run_agent_loop` still emits
  // "turn.end". It stands before the spawning so that an invalid limit starts no helpers.
  const int limit = loop_limit(options);
  if (turn.depth == 0 && !turn.agent_id.empty()) {
    spawn_phase_helpers(turn);
  }
  runtime::journal::append(
      "prompt_admitted",
      turn.with_ids(Json::object({{"text", turn.input}, {"cwd", turn.cwd()}, {"agent_id", turn.agent_id}}))
          .merge(runtime::journal::owner_fields()));
  // The signal recorder comes first in the list. A factory that throws or returns null merely adds
  // no observer.
  turn.observers.push_back(record_signals(turn));
  for (const ObserverFactory& make_observer : seams().observers) {
    best_effort("add the turn's observer", [&] {
      if (auto observer = make_observer(turn)) turn.observers.push_back(std::move(observer));
    });
  }
  return limit;
}

}  // namespace qorvane::engine
