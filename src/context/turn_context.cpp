/*
 * Holds a turn's message thread and turns it, step by step, into what the model is sent. The state
 * is the shared ground: sizes measured here are stored in it, and the budget calls read it back. A
 * step measures first, then lets compaction run, measures what would be sent, and refuses when
 * that is still too long. The outgoing messages are a projected copy, so the stored thread keeps
 * its own form. `close` writes the thread and the call counter back for the next turn.
 */
#include "context/turn_context.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "context/budget_report.hpp"
#include "context/checkpoint.hpp"
#include "context/headroom.hpp"
#include "foundation/runtime_config.hpp"
#include "gateway/tokens.hpp"
#include "runtime/context_budget.hpp"
#include "runtime/model_window.hpp"

namespace qorvane::context {

TurnContext::TurnContext(CompactionScope scope)
    : scope_(std::move(scope)), thread_(state().thread()), thread_mode_(foundation::config_flag("use_message_thread")) {
  // The thread may have lost messages to compaction, so the stored counter wins when it is higher:
  // with 3 calls left in the thread and 12 stored, the next id ends in 000013. Counting the thread
  // alone would give out an id twice.
  for (const Message& message : thread_) call_seq_ += std::ssize(message.tool_calls());
  call_seq_ = std::max(call_seq_, state().integer("_thread_call_seq"));
}

void TurnContext::open(const std::string& input, bool continue_thread) {
  if (!thread_mode_ || input.empty()) return;
  const auto is_task = [&](const Message& message) {
    return message.is_user() && trim(message.text()) == trim_view(input);
  };
  // A turn that does not continue starts from `end()`, so its input is added even if the same text
  // was sent before. The id is kept because `task_is_lost` later looks for that message.
  const auto earlier = continue_thread ? std::ranges::find_if(thread_, is_task) : thread_.end();
  task_message_id_ = (earlier != thread_.end() ? *earlier : thread_.emplace_back(Message::user(input))).id();
}

void TurnContext::use_model(const std::string& request_model) {
  state().set("_budget_model", runtime::model_key(request_model));
}

PreparedStep TurnContext::prepare_step(StepInput input) {
  input.live.thread_mode = thread_mode_;
  const auto with_reminder = [&](const std::string& text) {
    return join_present({text, input.final_step_reminder}, "\n\n");
  };
  // Outside thread mode there is no checkpoint and no refusal for size; the fitted live state is
  // the whole request and `messages` stays empty.
  if (!thread_mode_)
    return {.user_message = with_reminder(fit_live_state(build_user_message(state(), input.live), state()))};

  if (thread_.empty()) thread_.push_back(Message::user(input.live.task));
  // These two sizes and the live state's tokens go into the state before the checkpoint, because
  // the budget is computed from that state. Moving them below it would make compaction work with
  // the previous step's numbers.
  state().set("_system_prompt_chars", char_count(input.system_prompt));
  state().set("_request_overhead_tokens", measure_request_overhead(input.system_prompt, input.visible_tools));
  std::string live = measure_live_state(input.live);
  publish_budget_report(state(), *scope_.deps->console);
  // With no room left even for an empty thread, compacting cannot help, so this is refused before
  // a checkpoint is tried.
  if (runtime::compaction_budget(&state()).usable <= 0) {
    return {refuse(
        "Context window exhausted by system prompt, tools and output reserve; reduce them or select a larger model.")};
  }

  if (const Readiness readiness = run_checkpoint(false); readiness != Readiness::ready) return {readiness};
  // The checkpoint may just have replaced the task message by a summary. The live state is then
  // built again, this time repeating the task; if it did so already, nothing needs doing.
  if (!input.live.restate_task && task_is_lost(input.live.task)) live = measure_live_state(input.live);
  // The limit is checked against the copy to be sent, not against the stored thread.
  const Thread sent = sent_thread(thread_, state());
  if (runtime::thread_tokens(sent) > runtime::compaction_budget(&state()).usable) {
    // A summary held back by the gate gets its own message, since retrying the compaction is not
    // what would help there.
    if (summary_refused_by_gate(state())) {
      return {
          refuse(fmt::format("Compaction skipped: {}; history was retained. Start a new session or select a "
                             "larger model.",
                             gate_refusal_reason))};
    }
    return {refuse(scope_.deps->takes_commands
                       ? "Context still exceeds the model budget after compaction; history was retained. Retry "
                         "/compact or select a larger model."
                       : "Context still exceeds the model budget after compaction; history was retained. Start a "
                         "new session or configure a larger model.")};
  }

  publish_context_headroom(sent, state());
  // Projection works on the copy, after the headroom was published from `sent`; `thread_` stays as
  // it is.
  Thread messages = reasoning_.project(project_paged_reads(sent, state()), runtime::budget_model(state()));
  return {.user_message = live, .messages = attach_harness_state(std::move(messages), with_reminder(trim(live)))};
}

std::string TurnContext::measure_live_state(LiveStateInput& live) {
  // Written into the caller's input on purpose: `prepare_step` reads the flag after the checkpoint
  // to see whether the task was already repeated.
  live.restate_task = task_is_lost(live.task);
  std::string text = fit_live_state(build_user_message(state(), live), state());
  // A blank live state counts as 0, not as the cost of an empty message.
  state().set("_transient_prompt_tokens", is_blank(text) ? 0 : Message::user(text).tokens());
  return text;
}

/// A summary gives the task only in another model's words. One too long to repeat stays with those.
bool TurnContext::task_is_lost(const std::string& task) const {
  // No id means that `open` took no task, so none can be missing.
  if (!task_message_id_ || std::ranges::find(thread_, *task_message_id_, &Message::id) != thread_.end()) return false;
  constexpr int64_t input_budget_per_task_token = 20;
  // The task may take a twentieth of the reserve: with 8000 tokens reserved, 400 tokens are
  // repeated (400 * 20 = 8000) and 401 are not.
  return gateway::count_tokens(task) * input_budget_per_task_token <= runtime::compaction_budget(&state()).reserved;
}

void TurnContext::note_response(const gateway::ChatResult& result) {
  served_model_ = result.served_model;
  const std::string key = runtime::budget_model(state());
  const int64_t window = result.budget["contextWindow"].as_int();
  const int64_t max_output = result.budget["providerMax"].as_int();
  runtime::note_provider_context_window(key, window, max_output);
  // Without a budget model the limits are also noted under the name of the model that answered.
  if (key.empty()) runtime::note_model_capability(served_model_, window, max_output);
  if (result.budget.has("injectableTokens"))
    runtime::note_gateway_injectable(key, result.budget["injectableTokens"].as_int());
}

std::string TurnContext::next_call_id() {
  // Session id "abcdef123456" and a counter at 7 give "call_abcdef12_000008".
  return fmt::format("call_{}_{:06}", first_chars(state().text("_session_id"), 8), ++call_seq_);
}

void TurnContext::append(Message message) {
  if (thread_mode_) thread_.push_back(std::move(message));
}

void TurnContext::record(ModelStep step) {
  // The tag has to be set before the step is moved into messages. It uses the model named by the
  // last `note_response`, so that call comes first.
  step.reasoning_model = reasoning_tag(runtime::budget_model(state()), served_model_);
  for (Message& message : thread_messages_for_turn(std::move(step))) append(std::move(message));
}

Readiness TurnContext::compact_now() { return run_checkpoint(true); }

void TurnContext::close() {
  // The result is ignored because the thread is stored either way. The call must precede
  // `set_thread`, or a summary that it takes in would miss the stored thread.
  if (thread_mode_) std::ignore = coordinate_compaction(thread_, coordinator_, scope_, CheckpointKind::finish);
  state().set_thread(thread_);
  state().set("_thread_call_seq", call_seq_);
}

Readiness TurnContext::run_checkpoint(bool force) {
  if (coordinate_compaction(thread_, coordinator_, scope_, force ? CheckpointKind::forced : CheckpointKind::step))
    return Readiness::ready;
  return refuse("Context compaction is still cancelling; retry this turn shortly.");
}

/// After an interrupt the thread is too long only because compaction was stopped.
Readiness TurnContext::refuse(std::string_view reason) const {
  // Checked first, so that an interrupt prints nothing and leaves `_last_error` alone.
  if (scope_.interrupt.is_set()) return Readiness::interrupted;
  scope_.deps->console->print_text(reason, "yellow");
  state().set("_last_error", reason);
  return Readiness::backend_error;
}

}  // namespace qorvane::context
