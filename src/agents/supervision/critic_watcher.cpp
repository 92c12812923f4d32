/*
 * Runs the progress critic in the background of a turn and turns its verdicts into nudges,
 * warnings and reports. The caller asks `is_due`, calls `launch`, and at later steps calls
 * `collect`, which yields a nudge or an empty string. A verdict moves the anchor forward, so the
 * next summary starts after the messages already judged; a failure leaves it where it was.
 * `ReportChannel` separately limits what the user gets to read, and most distances are measured in
 * multiples of `critic_interval`.
 */
#include "agents/supervision/critic_watcher.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agents/supervision/action_summary.hpp"
#include "foundation/runtime_config.hpp"
#include "tui/markdown.hpp"
#include "tui/panel.hpp"

namespace qorvane::agents::supervision {
namespace {

using critic::ReportKind;
using foundation::config_int;
using foundation::config_text;

constexpr int repeats_before_escalation = 3;
/// For so many intervals a report counts as recent.
constexpr int64_t report_memory = 4;

/// In steps: that many of the critic's intervals, and at least one.
int64_t intervals(int64_t count) { return config_int("critic_interval") * std::max<int64_t>(1, count); }

bool reports_are_off() { return config_text("critic_user_reports") == "off"; }

}  // namespace

// Shows a report or journals why it was withheld. A withheld report leaves the last step and text
// alone, so later ones are still compared with what the user really saw.
void ReportChannel::offer(const critic::UserReport& report, int score, int step_index) {
  if (reports_are_off()) return;
  const std::string_view kind = critic::report_kinds.name(report.kind);
  if (const std::string_view reason = reason_to_withhold(report, step_index); !reason.empty()) {
    return journal_event(turn_, "critic_user_report_suppressed", step_index, {{"kind", kind}, {"reason", reason}});
  }
  const std::string title = fmt::format("AUX {}{} · {} · as of {}", to_upper(kind.substr(0, 1)), kind.substr(1),
                                        turn_.agent_or("primary"), format_local("%H:%M:%S"));
  // With a `tell_user` hook the report goes there as plain text; the console panel is used only
  // without one.
  if (turn_.deps->tell_user) {
    turn_.deps->tell_user(title + "\n" + trim(report.text));
  } else {
    turn_.console().print(
        tui::Panel(tui::Markdown(report.text), title, report.kind == ReportKind::blocked ? "warning" : "accent"));
  }
  last_step_ = step_index;
  last_text_ = report.text;
  journal_event(turn_, "critic_user_report", step_index, {{"kind", kind}, {"text", report.text}, {"score", score}});
}

// Progress reports are routine: they need the "all" mode and a minimum gap. Milestones and blocks
// skip both tests and are withheld only as recent duplicates.
std::string_view ReportChannel::reason_to_withhold(const critic::UserReport& report, int step_index) const {
  const bool routine = report.kind == ReportKind::progress;
  if (routine && config_text("critic_user_reports") != "all") return "mode";
  // Until something has been shown there is no gap to measure and no text to repeat.
  if (!last_step_) return "";
  const int gap = step_index - *last_step_;
  if (routine && gap < intervals(config_int("critic_report_min_interval"))) return "interval";
  return gap < intervals(report_memory) && critic::similar_issues(report.text, last_text_) ? "duplicate" : "";
}

bool ReportChannel::is_overdue(int step_index) const {
  // Silence is counted from the last report shown or from `critic_min_loop`, whichever is later.
  // With an interval of 5, a first loop of 10 and no report yet, the reminder is due from step 30,
  // since 30 - 10 = 4 * 5.
  const int64_t silent_since = std::max<int64_t>(last_step_.value_or(-1), config_int("critic_min_loop"));
  return !reports_are_off() && step_index - silent_since >= intervals(report_memory);
}

std::string CriticWatcher::collect(const engine::Step& step) {
  const auto finding = pass_.collect();
  if (!finding) return "";
  if (!finding->value) {
    count_failure(step, or_default(finding->failure, "unknown"));
    return "";
  }
  const critic::Verdict& verdict = *finding->value;
  // One verdict ends a run of failures, so only consecutive ones can disable the critic.
  failure_streak_ = 0;
  // The anchor becomes the last message at launch, not the newest one now: messages added while
  // the pass ran haven't been judged and belong to the next summary.
  anchor_ = launch_message_;
  journal_event(turn_, "critic_assessment", step.debug_loop,
                {{"score", verdict.score}, {"on_track", verdict.on_track}, {"issue", verdict.issue}});
  if (verdict.user_report) reports_.offer(*verdict.user_report, verdict.score, step.index);
  return verdict.is_off_track(config_int("critic_score_threshold")) ? correct(step, verdict) : "";
}

void CriticWatcher::count_failure(const engine::Step& step, const std::string& reason) {
  journal_event(turn_, "critic_failure", step.debug_loop, {{"reason", reason}, {"streak", ++failure_streak_}});
  // The critic is switched off when the streak reaches the limit, and nothing in this class
  // switches it on again.
  if (failure_streak_ < config_int("critic_max_failures")) return;
  disabled_ = true;
  journal_event(turn_, "critic_disabled", step.debug_loop, {{"streak", failure_streak_}});
  warn_user(turn_, fmt::format("Progress critic disabled after {} consecutive failures ({}); goal-drift checks are off "
                               "for the rest of this task.",
                               failure_streak_, reason));
}

std::string CriticWatcher::correct(const engine::Step& step, const critic::Verdict& verdict) {
  // Both tests must hold for a nudge to be held back. A different issue is sent even during the
  // cooldown, and the same issue is sent again once the cooldown is over.
  const bool cooling_down = step.index - last_nudge_step_ < intervals(config_int("critic_nudge_cooldown"));
  if (cooling_down && critic::similar_issues(verdict.issue, last_issue_)) {
    count_repeat(step, verdict);
    return "";
  }
  last_nudge_step_ = step.index;
  last_issue_ = verdict.issue;
  // A nudge that is sent starts the count of held-back repeats afresh.
  repeat_streak_ = 0;
  // The notice to the user depends on an event callback; the nudge is returned either way.
  if (turn_.events_cb) {
    warn_user(turn_,
              fmt::format("Progress check: off track (score {}/100) — corrective guidance injected", verdict.score));
  }
  return critic::nudge_text(verdict);
}

// Every third repeat in a row warns the user instead of the agent. The count then returns to zero,
// so another warning takes three more.
void CriticWatcher::count_repeat(const engine::Step& step, const critic::Verdict& verdict) {
  journal_event(turn_, "critic_nudge_suppressed", step.debug_loop,
                {{"issue", verdict.issue}, {"streak", ++repeat_streak_}});
  if (repeat_streak_ < repeats_before_escalation) return;
  repeat_streak_ = 0;
  journal_event(turn_, "critic_escalation", step.debug_loop, {{"score", verdict.score}, {"issue", verdict.issue}});
  warn_user(turn_, fmt::format("Progress check: still off track (score {}/100) after repeated corrections — escalated.",
                               verdict.score));
}

bool CriticWatcher::is_due(const engine::Step& step) const {
  if (disabled_ || step.final || pass_.under_way() || !foundation::config_flag("critic_enabled")) return false;
  const int64_t interval = config_int("critic_interval");
  const int64_t first = config_int("critic_min_loop");
  // The first check comes at `first` exactly, later ones at multiples of the interval. With a
  // first loop of 10 and an interval of 4 the checks fall on steps 10, 12, 16 and 20. An interval
  // of zero or less turns them off, and is tested before the modulo.
  return interval > 0 && (step.index == first || (step.index > first && step.index % interval == 0));
}

void CriticWatcher::launch(const engine::Step& step, std::string contract) {
  const runtime::Thread& thread = turn_.context.thread();
  // The reminder to report travels inside the contract text, so `assess` needs no parameter for
  // it.
  if (reports_.is_overdue(step.index))
    contract = join_present({contract, prompt_text("critic_report_reminder")}, "\n\n");
  // Remembered now and made the anchor only when a verdict arrives. Launching again while a pass
  // runs would overwrite it, which `is_due` prevents by refusing during a pass.
  if (!thread.empty()) launch_message_ = thread.back().id();
  // The summary and the prompt are built here, before the pass starts, so the pass works on a
  // finished text and doesn't read the growing thread.
  pass_.start([goal = turn_.input, actions = summarize_actions(thread, action_budget(), anchor_),
               contract = std::move(contract), model = engine::side_model(turn_, system_prompt(step), "critic")] {
    return critic::assess(goal, actions, contract, model);
  });
}

std::string CriticWatcher::system_prompt(const engine::Step& step) {
  const auto [text, file_error] =
      critic::build_system_prompt(config_text("critic_profile"), config_text("critic_prompt_file"), turn_.cwd());
  // The prompt is rebuilt for each launch, so the same file error would come up each time. It is
  // told once, and again only when its wording changes.
  if (!file_error.empty() && std::exchange(reported_file_error_, file_error) != file_error) {
    journal_event(turn_, "critic_prompt_warning", step.debug_loop, {{"error", file_error}});
    warn_user(turn_, "Critic prompt file ignored: " + file_error);
  }
  return text;
}

}  // namespace qorvane::agents::supervision
