/*
 * Judges a turn after each step and yields a reason to stop, or nothing, which lets the turn go
 * on. `apply` settles whether the model has finished and records the step, then looks for signs of
 * being stuck; those outrank a finished answer, because they return before completion is acted on.
 * `pause_before_next` paces the following step, and `out_of_steps` closes a turn whose budget is
 * spent. The repetition detector, warning streaks and idle count live in the object, so one
 * instance has to see the turn's steps in order.
 */
#include "engine/stop_rules.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "engine/step_record.hpp"
#include "engine/step_setup.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/loop_warnings.hpp"
#include "runtime/registry_lock.hpp"
#include "tui/symbols.hpp"

namespace qorvane::engine {
namespace {

using foundation::config_int;
using tui::symbols::WARN;

/// How long a finished turn waits for a line that the user may just be sending.
constexpr Seconds typing_grace = 50ms;

// Asked at each use, unlike the limits that the constructor keeps. Any value other than
// "interrupt" means advice only.
bool interrupts() { return foundation::config_text("repetition_policy") == "interrupt"; }

/// What tells this step from the last. Thinking and polling a terminal look alike by their nature.
std::string output_signal(const Step& step, const std::string& reply) {
  if (step.rows.empty()) return reply;
  Strings outputs;
  for (const CallRow& row : step.rows) {
    // A step that made only these calls yields an empty signal; its reply is not used instead.
    if (!is_one_of(row.tool, {"think", "terminal.read", "terminal.send", "terminal.wait"}))
      outputs.push_back(row.output);
  }
  return join(outputs, "\n---\n");
}

}  // namespace

// With a base of 100ms and two retries, a failed step waits 800ms * 4 = 3.2s; a third retry would
// give 6.4s and is cut to 4s. A repeated step with no retries gets 800ms, raised to 1s. The
// exponent is clamped to 0..3, so a negative or huge count cannot spoil the shift.
Seconds adaptive_loop_delay(Seconds base, bool failed, int64_t retry_count, bool repeated) {
  if (!failed && !repeated) return std::clamp<Seconds>(base, 0s, 250ms);
  const Seconds backed_off = std::max<Seconds>(base, 800ms) * (1 << std::clamp<int64_t>(retry_count, 0, 3));
  return std::clamp<Seconds>(backed_off, repeated ? 1s : 0s, 4s);
}

StopRules::StopRules(Turn& turn, int loop_limit)
    : turn_(turn),
      loop_limit_(loop_limit),
      staleness_limit_(config_int("staleness_limit")),
      repetition_threshold_(config_int("repetition_threshold")),
      warning_force_limit_(config_int("warning_force_limit")) {}

Stop StopRules::apply(Step& step) {
  // Decided before the step is recorded and before the checks below, since `finish` branches on
  // it.
  turn_.completion_source = decide_completion(turn_, step);
  record_step(turn_, step);
  repetition_.observe(output_signal(step, turn_.reply));
  if (auto stop = check_blocked_call(step)) return stop;
  if (auto stop = check_repetition()) return stop;
  if (auto stop = check_warning_streaks()) return stop;
  // Reached only when no check has ended the turn.
  analyze_failure(turn_, step);

  step.debug.done = turn_.completion_source != CompletionSource::none;
  if (step.debug.done) return finish(step);
  count_idle_step(step);
  return std::nullopt;
}

// One blocked row is enough, and the repetition policy has no say here, unlike in the two checks
// that follow.
Stop StopRules::check_blocked_call(const Step& step) {
  if (std::ranges::none_of(step.rows, &CallRow::repeat_blocked)) return std::nullopt;
  turn_.say("[red]{} Exiting: a tool call kept failing identically and was blocked. The task appears stuck.[/red]",
            WARN);
  turn_.note_warning(fmt::format("Loop force-exited: a tool call failed identically {}+ times and was hard-blocked.",
                                 config_int("deterministic_repeat_limit")));
  return ExitReason::warning_force_exit;
}

Stop StopRules::check_repetition() {
  const int count = repetition_.no_progress_count();
  if (count < repetition_threshold_) return std::nullopt;
  // Taken before the policy is looked at, so the first notice is used up under either policy.
  const bool first = repetition_.take_first_notice();
  if (!interrupts()) {
    if (first) {
      turn_.warn(
          fmt::format("Output repetition detected: the last {} steps produced highly similar output. Monitoring "
                      "is advisory; consider changing strategy.",
                      count));
    }
    return std::nullopt;
  }
  turn_.say("[yellow]{} Output repetition detected: last {} steps produced highly similar output. {}[/yellow]", WARN,
            count, first ? "Change strategy or the loop will exit." : "Exiting to prevent infinite loop.");
  // Under "interrupt" the first notice still lets the turn go on, which gives the model a step to
  // change course; a later one ends it.
  if (first) {
    turn_.note_warning(fmt::format(
        "{} consecutive steps with near-identical output; will force-exit if repetition continues.", count));
    return std::nullopt;
  }
  turn_.note_warning(
      fmt::format("Loop exited: {} consecutive steps with near-identical output. Task may be stuck.", count));
  return ExitReason::repetition;
}

Stop StopRules::check_warning_streaks() {
  const auto warnings = turn_.state->read(
      [](const Json& state) { return runtime::detect_loop_warnings_typed(state["terminalHistory"]); });
  // The old streaks are taken out and only warnings that fire now are put back, so a streak breaks
  // as soon as its warning is absent once. Firing in steps 1, 2 and 4 gives 1, 2 and 1. A key
  // listed twice in one step still counts once, as both entries add to the earlier value.
  auto earlier = std::exchange(warning_streaks_, {});
  for (const runtime::LoopWarning& warning : warnings) {
    const int streak = warning_streaks_[warning.key] = earlier[warning.key] + 1;
    // Advisory warnings have their streaks counted too, but never end the turn.
    if (warning.advisory_only || streak < warning_force_limit_ || !interrupts()) continue;
    turn_.say(
        "[dark_orange]{} Warning '{}' fired {} consecutive times. Force-exiting to prevent infinite "
        "loop.[/dark_orange]",
        WARN, warning.key, streak);
    turn_.note_warning(
        fmt::format("Loop force-exited: warning '{}' persisted for {} consecutive iterations.", warning.key, streak));
    return ExitReason::warning_force_exit;
  }
  return std::nullopt;
}

Verdict StopRules::finish(const Step& step) {
  const bool attended =
      turn_.renders || (turn_.agent && runtime::guarded(turn_.agent->role) == runtime::AgentRole::primary);
  // A line typed within the grace period revokes the completion, so the turn takes it up instead
  // of ending. An unattended agent skips the wait.
  if (attended && turn_.typed_lines->ready().wait_for(typing_grace)) {
    turn_.completion_source = CompletionSource::none;
    return Verdict::retry();
  }
  turn_.flush_events();
  if (turn_.completion_source != CompletionSource::provider_stop) return ExitReason::completed;
  // A provider stop on a step marked final is reported as a wrap-up at the limit; on any other
  // step it is an ordinary end.
  if (!step.final) return ExitReason::end_turn;
  report_limit(
      fmt::format("Turn limit reached ({0}/{0}) — the summary above is a wrap-up, not necessarily a finished "
                  "task.{1}",
                  loop_limit_,
                  turn_.deps->takes_commands ? " Use /continue to resume, or /max then /continue to lift the "
                                               "limit."
                                             : ""));
  return ExitReason::max_loops_wrapup;
}

void StopRules::count_idle_step(const Step& step) {
  const bool idle = step.response.tool_calls.empty() && turn_.reply.empty();
  idle_steps_ = idle ? idle_steps_ + 1 : 0;
  // Equality, not "at least", gives one notice per idle streak: with a limit of 3 the third idle
  // step reports and the fourth is silent. A limit of 0 never matches, as the count is at least 1
  // here.
  if (!idle || idle_steps_ != staleness_limit_) return;
  turn_.say(
      "[yellow]{} No reply or tool call for {} idle steps. Monitoring is advisory; the task will continue.[/yellow]",
      WARN, idle_steps_);
  turn_.say("[dim yellow]Last backend response: {}[/dim yellow]", first_chars(step.debug.response_raw.dump(), 500));
}

Stop StopRules::pause_before_next(const Step& step) {
  // The user stopped a call: say which, rather than blame the pause that follows.
  if (!step.stopped_in.empty()) {
    turn_.console().print_format("\n[yellow]Stopped during {}.[/yellow]", step.stopped_in);
    return ExitReason::interrupted;
  }
  // An interrupt in the last step ends the turn as one, not as a spent step budget.
  if (step.number() == step.limit) return turn_.interrupt.is_set() ? Stop(ExitReason::interrupted) : std::nullopt;
  // Done only when another step may follow, and before the wait.
  recover_cwd(turn_, step.index);
  const Seconds delay = adaptive_loop_delay(foundation::config_seconds("loop_delay"),
                                            step.discarded || std::ranges::any_of(step.rows, &CallRow::failed),
                                            turn_.state->integer("_retry_count"), repetition_.no_progress_count() > 0);
  if (!turn_.interrupt.wait_for(delay)) return std::nullopt;
  turn_.console().print("\n[yellow]Agent loop interrupted during delay.[/yellow]");
  return ExitReason::interrupted;
}

ExitReason StopRules::out_of_steps(bool step_mode) {
  std::string message =
      "STEP paused after this iteration. Press Enter to run the next step (input pre-filled with /continue).";
  if (!step_mode) {
    // Only a host where the user types commands can follow the advice.
    message = turn_.deps->takes_commands
                  ? fmt::format(
                        "Turn limit reached ({0}/{0}). Use /continue to resume. Run /max, then /continue, to "
                        "lift this limit for the current process and resume.",
                        loop_limit_)
                  : fmt::format("Turn limit reached ({0}/{0}).", loop_limit_);
    report_limit(message);
  }
  // A reply the model already gave is kept; the message only fills an empty one. In step mode the
  // limit is not reported, so the state is not marked as exhausted.
  if (turn_.reply.empty()) turn_.reply = std::move(message);
  return ExitReason::max_loops;
}

void StopRules::report_limit(const std::string& message) {
  turn_.warn(message);
  // With a limit of 25 the state gets the count 25 and the error "step limit reached (25)".
  turn_.state->merge(Json::object({{"_max_loops_exhausted", true},
                                   {"_exhaustion_loop_count", loop_limit_},
                                   {"_last_error", fmt::format("step limit reached ({})", loop_limit_)}}));
}

}  // namespace qorvane::engine
