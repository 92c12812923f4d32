/*
 * Judges a step whose calls have run and writes it down. `decide_completion` may withdraw a
 * completion signal and may fill an empty `turn.reply` with the summary; `record_step` puts that
 * reply into the thread, so the summary gets there only if the decision comes first. `record_step`
 * also appends the step's rows to `terminalHistory`, whose last three rows `analyze_failure`
 * reads, so the analysis belongs after it. The counters for idle steps, retries and steps live in
 * the agent's state and outlast the step.
 */
#include "engine/step_record.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/lists.hpp"
#include "base/utf8.hpp"
#include "runtime/short_memory.hpp"
#include "sessions/step_records.hpp"
#include "tui/symbols.hpp"
#include "ui/transcript_rows.hpp"

namespace qorvane::engine {
namespace {

constexpr int no_action_warning_at = 3;
constexpr int max_auto_retries = 2;
constexpr size_t max_page_references = 512;

// A failed `task.complete` does not count here: only the failure of other work contradicts a claim
// to be done.
bool another_call_failed(const Step& step) {
  return std::ranges::any_of(step.rows, [](const CallRow& row) { return row.tool != "task.complete" && row.failed(); });
}

void show_summary(Turn& turn, const Step& step) {
  const std::string& summary = step.summary;
  // Skips the display when the reply, already shown as markdown, equals the summary apart from
  // outer blanks. `step_replies` and `lastReply` are brought up to date either way.
  if (turn.events_cb && !(step.shown_as_markdown && trim(turn.reply) == trim(summary))) {
    if (turn.renders) ui::print_markdown(turn.console(), summary);
    turn.record_reply(summary, "final");
    turn.queue({runtime::LoopEvent::Type::ai, summary});
  }
  if (!has_item(turn.step_replies, summary)) turn.step_replies.push_back(summary);
  turn.state->set("lastReply", summary);
}

void nudge_to_act(Turn& turn) {
  // The count includes this step: 1 and 2 leave a reminder, 3 gives the warning once, and from 4
  // on nothing is said. A step with tool calls sets it back to 0.
  const int64_t count = turn.state->increment("_no_action_count");
  if (count < no_action_warning_at) {
    turn.note_warning(
        "Turn ended with no tool call and no task_complete. If the task is finished, call task_complete with a "
        "summary; otherwise keep working.");
  } else if (count == no_action_warning_at) {
    turn.warn(
        fmt::format("The model has ended {} turns without a tool call or an explicit task_complete signal. "
                    "Monitoring is advisory; the task will continue.",
                    count));
  }
}

/// Lets the pager find the tool message that holds a page, to replace it by a stub later.
void remember_page(runtime::AgentState& state, const std::string& thread_call_id, const Json& page_ref) {
  state.update([&](Json& record) {
    Json::Object& pages = record.slot("_pager_msgs").set(thread_call_id, page_ref).mutable_members();
    // Bounds the map, which would otherwise grow with every page read: only the last 512 entries
    // stay.
    keep_last(pages, max_page_references);
  });
}

/// The thread loses text as it is pruned and summarised; the step record does not.
void keep_full_text(const Turn& turn, const context::ModelStep& step) {
  // `record_step` has already raised `_step_counter` for this step, so the record bears the same
  // number as the step's note.
  sessions::step_records::RecordedStep recorded{turn.state->integer("_step_counter"), step.reasoning, step.reply};
  for (const context::ExecutedCall& call : step.calls)
    recorded.calls.push_back({call.name, call.arguments, call.output});
  sessions::step_records::append_step(turn.session_id, turn.agent_id, recorded);
}

void write_into_thread(Turn& turn, const Step& step) {
  const gateway::ChatResult& response = step.response;
  context::ModelStep model_step{
      .reply = turn.reply, .reasoning = response.reasoning, .reasoning_details = response.reasoning_details};
  for (const gateway::ToolCall& call : response.tool_calls) {
    // Each pass adds one call, so the size of `model_step.calls` is the position of the current
    // one: 2 for the third call. The row is sought by id because a call that never ran may have no
    // row.
    const auto row = std::ranges::find(step.rows, step_call_id(model_step.calls.size(), step.index), &CallRow::call_id);
    const bool ran = row != step.rows.end();
    const std::string id = turn.context.next_call_id();
    if (ran && row->page_ref.truthy()) remember_page(*turn.state, id, row->page_ref);
    // A call without a row still gets an output that says why it did not run, so the thread holds
    // no call without a result.
    model_step.calls.push_back({.id = id,
                                .name = call.name,
                                .arguments = call.arguments,
                                .output = ran ? row->output
                                          : step.denied
                                              ? "[not executed: the user refused an earlier call of this step]"
                                              : "[not executed: interrupted before dispatch]",
                                .extra_content = call.extra_content});
  }
  // Must come before `record`, which takes `model_step` over by move.
  keep_full_text(turn, model_step);
  turn.context.record(std::move(model_step));
}

bool last_three_failed(const Json& state) {
  const std::span rows(state["terminalHistory"].items());
  // Fewer than three rows never count, and one row among the last three that has no command or did
  // not fail is enough for false.
  return rows.size() >= 3 && std::ranges::all_of(rows.last(3), [](const Json& row) {
           return row["command"].truthy() && runtime::step_failed(row["returncode"].to_int());
         });
}

}  // namespace

CompletionSource decide_completion(Turn& turn, Step& step) {
  // Withdrawn before anything is shown, so a summary that the failed call contradicts is neither
  // printed nor returned as a completion.
  if (step.signalled != CompletionSource::none && another_call_failed(step)) {
    step.signalled = CompletionSource::none;
    turn.note_warning(
        "task_complete was ignored because another tool in the same turn failed. Inspect the failed result before "
        "completing the task.");
  }
  const gateway::ChatResult& response = step.response;
  if (!response.tool_calls.empty()) {
    if (step.signalled == CompletionSource::task_complete && !step.summary.empty()) show_summary(turn, step);
    if (step.signalled != CompletionSource::none && turn.reply.empty()) turn.reply = step.summary;
    turn.state->set("_no_action_count", 0);
    return step.signalled;
  }
  // The order decides. The provider's `done` wins even over a cut-off reply; a cut-off reply then
  // returns `none` without a nudge, since the model was still writing. With "stop", a reply that
  // has text ends as `provider_stop`, while an empty one falls through to the nudge.
  if (response.done && !step.discarded) return CompletionSource::provider_done;
  if (response.truncated() || response.finish_reason == "length") return CompletionSource::none;
  if (step.is_plain_answer()) return CompletionSource::provider_stop;
  nudge_to_act(turn);
  return CompletionSource::none;
}

void record_step(Turn& turn, const Step& step) {
  // A discarded step takes no step number and leaves the thread alone, but its rows, if it has
  // some, still join the terminal history.
  if (!step.discarded) {
    turn.note(fmt::format("Step {}: {}", turn.state->increment("_step_counter"),
                          or_default(join(step.tool_names(), ", "), "(no tool call)")));
  }
  turn.state->update([&](Json& state) {
    for (const CallRow& row : step.rows) state.slot("terminalHistory").push_back(row.to_json());
    state.erase("_pending_history");
  });
  turn.publish();
  if (!step.discarded && turn.context.thread_mode()) write_into_thread(turn, step);
}

void analyze_failure(Turn& turn, const Step& step) {
  runtime::AgentState& state = *turn.state;
  // Only the last row counts: a failure followed by a success in the same step clears the retry
  // count, as does a step without rows.
  if (step.rows.empty() || !step.rows.back().failed()) {
    state.set("_retry_count", 0);
  } else {
    const std::string output = state.text("lastOutput");
    const auto returncode = step.rows.back().returncode;
    const runtime::ErrorAnalysis error = runtime::analyze_error(output, returncode);
    turn.note(fmt::format("{} Error detected [{}]: {}", tui::symbols::INFO, error.category, error.suggestion));
    trigger_hooks("on_error", Json::object({{"command", join(step.tool_names(), ", ")},
                                            {"output", first_chars(output, 500)},
                                            {"returncode", returncode},
                                            {"category", error.category},
                                            {"loop", step.number()}}));
    // Failures in a row are marked 1/2 and 2/2; the third gets no retry note, though the error
    // note and the hooks still run for it.
    if (error.retryable && state.integer("_retry_count") < max_auto_retries) {
      runtime::append_short_memory(
          state, fmt::format(" (auto-retry {}/{})", state.increment("_retry_count"), max_auto_retries));
    }
  }
  if (state.read(last_three_failed)) {
    runtime::append_short_memory(state,
                                 fmt::format("\n{}  The last 3 commands all failed. Consider a different approach "
                                             "or checking the error messages above.",
                                             tui::symbols::WARN));
  }
}

}  // namespace qorvane::engine
