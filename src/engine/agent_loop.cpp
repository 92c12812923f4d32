/*
 * Runs one turn from the check of its input to its result. Admission yields the step limit, the
 * loop repeats prompt, request, reply check and tool calls, and closing turns the exit reason into
 * the result. Every stage can hand back a stop, which skips the rest of the step and ends the turn
 * only if it carries an exit reason. The requester, the failure ledger and the stop rules live as
 * long as the loop, so they can compare steps.
 */
#include "engine/agent_loop.hpp"

#include <algorithm>

#include "base/scope.hpp"
#include "engine/admission.hpp"
#include "engine/closing.hpp"
#include "engine/dispatch.hpp"
#include "engine/reply_checks.hpp"
#include "engine/request.hpp"
#include "engine/step_setup.hpp"
#include "engine/stop_rules.hpp"
#include "engine/turn.hpp"
#include "runtime/agents.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/stand_in.hpp"
#include "safety/secret_guard.hpp"

namespace qorvane::engine {
namespace {

/// The turns open on this thread: a tool may run one inside another.
thread_local int open_turns = 0;

/// A turn without an agent of its own spawns through a stand-in, which the tree id names.
bool has_working_child(const Turn& turn) {
  const std::string id = runtime::tree_agent_id(turn.agent_id, *turn.state);
  // Held until the return: the child list and the children's status are read under it.
  const auto lock = runtime::lock_registry();
  const runtime::AgentPtr agent = id.empty() ? nullptr : runtime::get_agent(id);
  if (!agent) return false;
  return std::ranges::any_of(agent->child_ids, [](const std::string& child_id) {
    const runtime::AgentPtr child = runtime::get_agent(child_id);
    // A child that is no longer registered counts as not working.
    return child && runtime::is_working(child->status);
  });
}

bool only_waited(const Step& step) {
  const auto& calls = step.response.tool_calls;
  // A step without calls is not a wait; `all_of` alone would be true for it.
  return !calls.empty() && std::ranges::all_of(calls, [](const gateway::ToolCall& call) {
    return is_one_of(call.name, {"agent.wait", "await_spawns"});
  });
}

/// The steps of one turn, and what they remember of each other.
class StepLoop {
 public:
  StepLoop(Turn& turn, int limit) : turn_(turn), limit_(limit), stop_rules_(turn, limit) {}

  ExitReason run(bool step_mode) {
    bool refund = false;
    while (steps_taken_ < limit_) {
      // Waiting for a child does not spend the budget; waiting when no child works does, or it never ends.
      if (refund) ++limit_;
      const int index = steps_taken_++;
      // A turn limited to one step never has a final step, so its only step is treated as an
      // ordinary one. With a limit of 10, index 9 is final, unless earlier refunds have raised the
      // limit.
      Step step{.index = index, .limit = limit_, .final = limit_ > 1 && index == limit_ - 1};
      // Asked before the step runs: the child may finish during the wait, and that wait should
      // still be refunded.
      const bool child_working = has_working_child(turn_);
      // A stop without an exit reason only cuts this step short; the loop goes on to the next one.
      if (const Stop stop = run_step(step); stop && stop->exit()) return *stop->exit();
      refund = child_working && only_waited(step);
    }
    return stop_rules_.out_of_steps(step_mode);
  }

  int steps_taken() const { return steps_taken_; }

 private:
  Stop run_step(Step& step) {
    if (auto stop = begin_step(turn_, step)) return stop;
    if (take_typed_lines(turn_, step)) stop_rules_.reset_idle_count();
    // Done before the prompt and the request are built, so both see the shortened history.
    compact_terminal_history(turn_);
    step.prompt = assemble_system_prompt(turn_, step);
    if (auto stop = prepare_request(turn_, step)) return stop;
    if (auto stop = ask_and_act(step)) return stop;
    return stop_rules_.pause_before_next(step);
  }

  Stop ask_and_act(Step& step) {
    // A scope guard, so the step's debug record is logged after a stop or an exception as well,
    // with whatever was filled in by then.
    const ScopeExit log_step([&] { runtime::add_debug_log(step.debug); });
    requester_.ask(turn_, step);
    // Comes before the tools, so a reply that is stopped here runs none of its calls.
    if (auto stop = check_reply(turn_, step)) return stop;
    if (auto stop = run_tool_calls(turn_, step, ledger_)) return stop;
    return stop_rules_.apply(step);
  }

  Turn& turn_;
  int limit_;
  int steps_taken_ = 0;
  Requester requester_;
  FailureLedger ledger_;
  StopRules stop_rules_;
};

}  // namespace

TurnResult run_agent_loop(const TurnOptions& options) {
  // Counted before the input check, so the guard below balances the counter on every way out. A
  // turn run inside another gets 2, and its "turn.end" carries that same depth.
  const int nesting = ++open_turns;
  const ScopeExit leave([nesting] {
    --open_turns;
    emit_event("turn.end", Json::object({{"depth", nesting}}));
  });
  // Refused input returns before the `Turn` exists: the caller gets its own state and session
  // back, and nothing is admitted.
  if (std::string refusal = safety::input_error(options.input); !refusal.empty()) {
    return {.exit_reason = ExitReason::sensitive_input,
            .msg = std::move(refusal),
            .state = options.state,
            .session = options.existing_session};
  }
  Turn turn(options);
  // `admit` runs while the loop's arguments are evaluated, so the state is ready before `StepLoop`
  // and its stop rules are built.
  StepLoop loop(turn, admit(turn, options, nesting));
  const ExitReason reason = loop.run(options.step_mode);
  return close_turn(turn, reason, loop.steps_taken());
}

}  // namespace qorvane::engine
