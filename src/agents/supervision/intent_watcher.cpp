/*
 * Takes a turn through the intent check: a reading of the request is built, the agent's first
 * steps are compared with it, and a scope error is disputed until it is settled or escalated.
 * advance() takes in the results of model calls started earlier, then starts at most one new call,
 * as phase_ allows. Blocks for the agent wait in pending_block_ until take_injections() hands them
 * over, and a judgement is not started before that. contribute() puts the reading and the chosen
 * tree paths into the system prompt. A failed call is journaled and ends the check.
 */
#include "agents/supervision/intent_watcher.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agents/supervision/action_summary.hpp"
#include "agents/supervision/decision_tree.hpp"
#include "base/utf8.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/registry_lock.hpp"
#include "tools/catalog/routing.hpp"
#include "work/modes.hpp"
#include "work/plan_mode.hpp"
#include "work/tasks.hpp"

namespace qorvane::agents::supervision {
namespace {

using foundation::config_flag;
using foundation::config_int;
using foundation::config_text;
using intent::Ruling;
using intent::Severity;

constexpr EnumNames<IntentWatcher::Phase, 9> phases{
    {"idle", "analyzing", "spec_ready", "comparing", "aligned", "correcting", "debating", "escalated", "disabled"}};

TreeReader tree_reader(const engine::Turn& turn) {
  const runtime::AgentPtr agent = turn.agent ? turn.agent : runtime::get_current_agent();
  return agent ? TreeReader{agent->id, runtime::guarded(agent->name)} : TreeReader{turn.agent_id};
}

bool gets_task_tree(const TreeReader& reader) { return reader.is_enabled_by(config_text("branch_agents")); }
bool gets_decomposition_tree(const TreeReader& reader) { return reader.is_enabled_by(config_text("split_agents")); }

std::string tree_questions(const TreeReader& reader) {
  Strings blocks;
  // The field names must be the keys that validate_spec() reads; under another name the reported
  // walk would be lost.
  if (gets_task_tree(reader)) blocks.push_back(load_task_tree().render_questions(reader, "branch_path"));
  if (gets_decomposition_tree(reader)) blocks.push_back(decomposition_tree().render_questions(reader, "split_path"));
  return join_present(blocks, "\n\n");
}

/// An agent under a contract has its reading already, and a plan is reviewed by the user.
bool earns_analysis(const engine::Turn& turn, std::string_view task) {
  // std::cmp_greater_equal compares the unsigned count with the signed setting by value. With a
  // plain >=, a setting of -1 would turn into a huge number and no request would be long enough.
  return config_flag("intent_enabled") &&
         std::cmp_greater_equal(char_count(trim_view(task)), config_int("intent_min_chars")) &&
         !turn.state->flag("_contract") && !work::plan_mode::is_plan_mode();
}

int64_t first_comparison_step() {
  const int64_t step = config_int("intent_compare_loop");
  return step == 0 ? 2 : step;
}

/// What the agent has said since it was sent the block. The block is found by its text, because
/// compaction moves messages.
std::string answer_to(const std::string& block, const runtime::Thread& thread) {
  const auto sent = std::find_if(thread.rbegin(), thread.rend(), [&](const runtime::Message& message) {
    return message.is_user() && message.content().str() == block;
  });
  Strings replies;
  // sent.base() points just past the block that the backward search found, so the span holds what
  // came after its latest copy. Without a match it is the start of the thread, and all the
  // assistant's messages count.
  for (const runtime::Message& message : std::span(sent.base(), thread.end())) {
    if (message.is_assistant()) replies.push_back(message.text());
  }
  return join_present(replies, " ");
}

}  // namespace

void IntentWatcher::advance(const engine::Step& step) {
  loop_ = step.debug_loop;
  // Results are taken in before anything is started, so the branches below go by the phase that
  // they lead to.
  if (auto finding = analysis_.collect()) take_spec(std::move(*finding));
  if (auto finding = comparing_.collect()) take_comparison(std::move(*finding));
  if (auto finding = judging_.collect()) take_judgement(*finding);
  // With no debate rounds the correction still goes out, as pending_block_ is kept, but the
  // agent's answer to it is not judged.
  if (in_dispute() && config_int("intent_debate_rounds") <= 0) phase_ = Phase::aligned;

  if (phase_ == Phase::idle) {
    start_analysis();
  } else if (phase_ == Phase::spec_ready && questions_sent_ && step.index >= first_comparison_step()) {
    start_comparison();
  } else if (in_dispute() && pending_block_.empty() && !judging_.under_way()) {
    start_judgement();
  }
}

void IntentWatcher::start_analysis() {
  // The limit note is cut off first, so its words neither count towards the minimum length nor
  // serve build_spec() as a source of quotes.
  const std::string task = trim_left(remove_prefix(turn_.input, turn_.state->text("_turn_limit_note")));
  if (!earns_analysis(turn_, task)) return;
  phase_ = Phase::analyzing;
  journal_event(turn_, "intent_started", loop_);
  // Settings, trees and model are worked out in the captures, before the call starts, so the
  // lambda needs no access to the watcher.
  analysis_.start(
      [task, model = engine::side_model(turn_, prompt_text("self_ask_system"), "intent"),
       rounds = static_cast<int>(config_int("intent_self_ask_rounds")),
       trees = tree_questions(tree_reader(turn_))] { return intent::build_spec(task, model, rounds, trees); });
}

void IntentWatcher::take_spec(Finding<intent::Spec> finding) {
  // Nothing here sets the phase back to idle, so a failed or unusable reading is not followed by a
  // second analysis.
  if (!finding.value || !finding.value->is_usable()) {
    return fail(Phase::disabled, or_default(finding.failure, "no anchored requirement"));
  }
  spec_ = std::move(*finding.value);
  phase_ = Phase::spec_ready;
  journal_event(turn_, "intent_spec_built", loop_,
                {{"rounds", spec_.round},
                 {"requirements", spec_.requirements.size()},
                 {"questions", spec_.open_questions.size()},
                 {"dropped_anchors", spec_.dropped_anchors}});
  best_effort("seed the intent's tasks", [this] { seed_tasks(); });
}

void IntentWatcher::seed_tasks() {
  if (!config_flag("intent_inject_tasks") || spec_.task_breakdown.empty()) return;
  const work::TaskScope scope{turn_.task_cwd(), turn_.session_id, turn_.agent_id};
  // Tasks that are already active are left alone; the breakdown is a start for an agent that has
  // none.
  if (!work::get_active_tasks_snapshot(scope).empty()) return;
  for (const std::string& subject : spec_.task_breakdown) work::create_session_task(subject, "", scope);
  journal_event(turn_, "intent_tasks_created", loop_, {{"count", spec_.task_breakdown.size()}});
}

void IntentWatcher::start_comparison() {
  phase_ = Phase::comparing;
  // The call gets its own copy of the spec, as contribute() may change spec_.branch_label before
  // the result is collected.
  comparing_.start([spec = spec_, actions = summarize_actions(turn_.context.thread(), action_budget()),
                    model = engine::side_model(turn_, prompt_text("compare_system"), "intent_compare")] {
    return intent::compare(spec, actions, model);
  });
}

void IntentWatcher::take_comparison(Finding<intent::Comparison> finding) {
  if (!finding.value) return fail(Phase::aligned, or_default(finding.failure, "comparison failed"));
  comparison_ = std::move(*finding.value);
  journal_event(turn_, "intent_compared", loop_,
                {{"severity", intent::severities.name(comparison_.severity)},
                 {"aligned", comparison_.aligned},
                 {"divergences", comparison_.divergences.size()},
                 {"void_steps", comparison_.void_steps.size()}});
  // Severity alone decides what follows; `aligned` is just journaled. A detail gap sends a note,
  // if there are findings, and leaves the phase aligned. A scope error sends a correction and
  // opens the dispute. critic_unsure sends nothing.
  phase_ = Phase::aligned;
  if (comparison_.severity == Severity::detail_gap) {
    pending_block_ = intent::render_note(comparison_);
  } else if (comparison_.severity == Severity::scope_error) {
    sessions::snapshot::Changes touched;
    // If the list cannot be had, `touched` stays empty and the correction goes out without its
    // line on files.
    best_effort("list the files changed since the snapshot",
                [&] { touched = sessions::snapshot::changed_since(turn_.cwd(), turn_.state->text("_snapshot_sha")); });
    pending_block_ = intent::render_correction(comparison_, touched);
    phase_ = Phase::correcting;
  }
}

void IntentWatcher::start_judgement() {
  const std::string rebuttal = answer_to(sent_block_, turn_.context.thread());
  // The agent has not answered in words yet. The phase is unchanged, so a later step looks again.
  if (is_blank(rebuttal)) return;
  judging_.start([task = turn_.input, spec = spec_, comparison = comparison_, rebuttal,
                  model = engine::side_model(turn_, prompt_text("judge_system"), "intent_judge")] {
    return intent::judge_rebuttal(task, spec, comparison, rebuttal, model);
  });
}

void IntentWatcher::take_judgement(const Finding<intent::Judgement>& finding) {
  if (!finding.value) return fail(Phase::aligned, or_default(finding.failure, "judgement failed"));
  const intent::Judgement& judgement = *finding.value;
  // Set first, because continue_dispute() overwrites it; the journal entry comes last so that it
  // shows the final phase. If the critic is right nothing new is sent, and the earlier correction
  // stands. A revision must be applied before it is rendered, or the block would show the old
  // version.
  phase_ = Phase::aligned;
  if (judgement.verdict == Ruling::main_right) {
    intent::apply_resolution(spec_, judgement, turn_.input);
    pending_block_ = intent::render_revision(judgement, spec_);
  } else if (judgement.verdict == Ruling::unresolved) {
    continue_dispute(judgement);
  }
  journal_event(turn_, "intent_resolved", loop_,
                {{"verdict", intent::rulings.name(judgement.verdict)},
                 {"debate_round", debate_round_},
                 {"phase", phases.name(phase_)}});
}

void IntentWatcher::continue_dispute(const intent::Judgement& judgement) {
  // With a setting of 2 and debate_round_ at 0, the first unresolved verdict makes it 1 and sends
  // the challenge numbered 2; the second makes it 2 and escalates. A setting of 1 escalates at
  // once.
  if (++debate_round_ < config_int("intent_debate_rounds")) {
    phase_ = Phase::debating;
    pending_block_ = intent::render_challenge(comparison_, debate_round_ + 1);
    return;
  }
  phase_ = Phase::escalated;
  const std::string question = intent::question_for_user(spec_, judgement);
  // The user is asked if the setting allows it and no auto-approval is on. Otherwise the agent is
  // told to go on by the spec's goal.
  const bool ask_user =
      config_flag("intent_escalate_to_user") && work::modes::get_auto_approve() == work::modes::AutoApprove::none;
  pending_block_ = intent::render_unresolved(question, ask_user, spec_.goal);
  if (!ask_user) return;
  warn_user(turn_,
            fmt::format("Intent check: unresolved after {} rounds — the agent has been asked to put this to you: {}",
                        debate_round_, question));
}

void IntentWatcher::fail(Phase next, std::string_view reason) {
  phase_ = next;
  journal_event(turn_, "intent_failure", loop_, {{"reason", reason}});
}

void IntentWatcher::contribute(engine::PromptParts& parts) {
  if (!config_flag("intent_enabled")) return;
  parts.intent_hook = prompt_text("intent_hook");
  if (!spec_.is_usable()) return;

  const TreeReader reader = tree_reader(turn_);
  const TreePath approach = gets_task_tree(reader) ? load_task_tree().walk(spec_.branch_path, reader) : TreePath();
  TreePath split = gets_decomposition_tree(reader) ? decomposition_tree().walk(spec_.split_path, reader) : TreePath();
  if (std::ranges::all_of(split, &std::string::empty, &TreeNode::guidance)) split.clear();
  // The exchange is reached only when there is a split, so a call without one does not use up the
  // flag, and calls after the first split do not extend the routing query again.
  if (!split.empty() && !std::exchange(split_routed_, true)) {
    // The guidance tells the agent which tools to run the split with, so they are offered whatever the task said.
    Strings guidance;
    for (const TreeNode& node : split) guidance.push_back(node.guidance);
    turn_.state->update([&](Json& state) { tools::extend_routing_query(state, join_present(guidance, "\n")); });
  }
  // Has to precede render_understanding(), which prints the label as the approach.
  spec_.branch_label = path_label(approach);
  parts.understanding = intent::render_understanding(spec_);
  parts.branch = join_present({render_path(approach, "task_branch"), render_path(split, "task_split")}, "\n\n");
}

Strings IntentWatcher::take_injections() {
  Strings blocks;
  // The flag is set even if no question needs evidence, because advance() waits for it before it
  // starts the comparison.
  if (phase_ == Phase::spec_ready && !std::exchange(questions_sent_, true)) {
    if (const auto count = std::ranges::count_if(spec_.open_questions, &intent::OpenQuestion::needs_evidence)) {
      blocks.push_back(intent::render_questions(spec_));
      journal_event(turn_, "intent_questions_injected", loop_, {{"count", count}});
    }
  }
  if (pending_block_.empty()) return blocks;
  // Emptying pending_block_ lets advance() start a judgement. The copy in sent_block_ must stay
  // the exact text that is sent, since answer_to() finds the block in the thread by comparing it
  // whole.
  sent_block_ = std::exchange(pending_block_, {});
  blocks.push_back(sent_block_);
  journal_event(
      turn_, "intent_correction_injected", loop_,
      {{"severity", intent::severities.name(comparison_.severity)}, {"void_steps", comparison_.void_steps.size()}});
  // A revision says that the agent was right after all, which is no cause for a warning.
  if (comparison_.severity == Severity::scope_error && spec_.version == 1) {
    warn_user(turn_, "Intent check: the work so far does not match the request as read — corrective guidance injected");
  }
  return blocks;
}

}  // namespace qorvane::agents::supervision
