/*
 * Records tool calls for everyone who follows a turn: the journal, extensions, hooks, observers,
 * the state and the transcript. A call is announced before it runs and afterwards reported as
 * finished or refused, which clears the active tool again. Both outcomes add a row to the step and
 * a formatted output to a list kept here. `close_step` then uses the two together, after the last
 * call, to store the step's output and emit its results in order. Text for the journal and the
 * failure records is redacted first.
 */
#include "engine/call_reporter.hpp"

#include "base/utf8.hpp"
#include "engine/call_effects.hpp"
#include "engine/result_format.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/context_budget.hpp"
#include "runtime/diagnostics.hpp"
#include "runtime/journal.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/short_memory.hpp"
#include "runtime/tool_failures.hpp"
#include "runtime/tool_registry.hpp"
#include "safety/display_redaction.hpp"
#include "tui/fit.hpp"
#include "ui/transcript_event.hpp"

namespace qorvane::engine {
namespace {

using runtime::ToolResult;
using safety::redact_tool_text;
using EventType = runtime::LoopEvent::Type;

constexpr size_t max_state_failures = 10;
constexpr size_t output_excerpt_chars = 2000;

/// Every string in the value, redacted. `{"password": "x"}` is hidden as `password=x` would be.
Json redacted(const Json& value, const std::string& key = {}) {
  // The key is tested by itself: if the redactor alters "password=x", the value is hidden whole,
  // whatever it looks like. Otherwise only the parts that the redactor recognises in the value are
  // replaced.
  if (value.is_string()) {
    const std::string assignment = key + "=x";
    return redact_tool_text(assignment) == assignment ? redact_tool_text(value.str()) : "[REDACTED]";
  }
  Json copy = value;
  if (value.is_array()) {
    // Items inherit the array's key, so both strings in {"password": ["a", "b"]} are hidden.
    for (Json& item : copy.mutable_items()) item = redacted(item, key);
  } else if (value.is_object()) {
    for (auto& [name, member] : copy.mutable_members()) member = redacted(member, name);
  }
  return copy;
}

std::optional<int64_t> return_code(const PreparedCall& call, const ToolResult& result) {
  // The cases run from specific to general. A code given by the tool is kept; a failure without
  // one gets the general failure code; a terminal call that succeeded without one has none, since
  // its program may not have ended; any other success counts as 0.
  const auto code = result["returncode"].to_int();
  // A program that is still running reports -1, and has not failed.
  if (code == -1 && succeeded(result) && result["alive"].truthy()) return std::nullopt;
  if (code) return code;
  if (!succeeded(result)) return runtime::tool_failure_code;
  if (is_one_of(call.name, {"terminal.exec", "terminal.read", "terminal.send", "terminal.wait"})) return std::nullopt;
  return 0;
}

std::string recovery_of(const ToolResult& result) {
  // The first flag that is set decides, so a restart hides a recovery reported with it.
  if (result["terminal_restarted"].truthy()) return "terminal restarted";
  if (result["terminal_recovered"].truthy()) return "terminal recovered";
  return result["terminal_discarded"].truthy() ? "temporary terminal discarded" : "";
}

ui::TranscriptOptions transcript_options(const Turn& turn) {
  ui::TranscriptOptions options{.depth = turn.depth};
  if (!turn.deps->display_command_output) return options;
  // The callback holds its own copy of the `deps` pointer and refers to nothing in `turn`.
  options.command_block = [deps = turn.deps](const ui::CommandOutput& run) {
    deps->display_command_output({run.command, run.returncode, run.output, run.depth, Seconds(run.elapsed)});
  };
  return options;
}

}  // namespace

CallReporter::CallReporter(Turn& turn, Step& step)
    : turn_(turn), step_(step), transcript_(turn.console(), transcript_options(turn)) {}

void CallReporter::announce(const PreparedCall& call) {
  // Stays in the state while the tool runs, so that the progress callback can show it; `finished`
  // and `refused` erase it.
  turn_.state->set("_active_tool",
                   Json::object({{"name", call.name}, {"arg", call.salient}, {"started", unix_time()}}));
  turn_.publish(TurnPhase::tool);
  // Drops the previous call's snapshot, which would otherwise end up in this call's trace.
  before_.reset();
  if (turn_.events_cb && foundation::config_flag("detail")) {
    // Has to happen before the tool runs, as an edit would replace what the trace is to compare
    // with.
    before_ = tools::capture_before(call.name, call.arguments, turn_.cwd());
  }

  // A name that is not registered is still reported, with the source "unknown" and no
  // capabilities.
  const runtime::ToolPtr tool = runtime::get_registry().get(call.name);
  const std::string source = tool ? tool->source : "unknown";
  const Strings capabilities = tool ? Strings(tool->capabilities.begin(), tool->capabilities.end()) : Strings();
  runtime::journal::append("tool_call", turn_
                                            .with_ids(Json::object({{"name", call.name},
                                                                    {"source", source},
                                                                    {"capabilities", capabilities},
                                                                    {"call_id", call.call_id},
                                                                    {"arguments", redacted(call.arguments)}}))
                                            .set("loop", step_.number()));
  emit_event("tool.call", turn_
                              .with_ids(Json::object({{"name", call.name},
                                                      {"call_id", call.call_id},
                                                      {"arguments", call.arguments},
                                                      {"cwd", turn_.cwd()},
                                                      {"source", source}}))
                              .set("agent_id", turn_.agent_or("main")));
}

std::string CallReporter::format(const PreparedCall& call, const ToolResult& result) {
  // The text is kept for `close_step`, and the caller gets a copy. Calling this twice for one call
  // would put its output into `lastOutput` twice.
  return outputs_.emplace_back(
      format_tool_result_for_loop(call.name, result, runtime::tool_result_chars(call.name, turn_.state.get())));
}

void CallReporter::refused(const PreparedCall& call, const ToolResult& result, bool repeat_blocked) {
  // Unlike `finished`, this runs no hooks or observers and remembers no failure. The row it adds
  // is still reported by `close_step`, with the plain error text as its output.
  turn_.state->erase("_active_tool");
  format(call, result);
  step_.rows.push_back({.tool = call.name,
                        .call_id = call.call_id,
                        .command = call.salient,
                        .output = result["error"].str(),
                        .returncode = runtime::tool_failure_code,
                        .repeat_blocked = repeat_blocked});
}

void CallReporter::finished(const PreparedCall& call, ToolResult result, Seconds elapsed) {
  turn_.state->erase("_active_tool");
  // Rounded to milliseconds: 0.98765 becomes 0.988.
  const double seconds = round_to(elapsed.count(), 3);
  // A time measured by the tool itself is kept. This is set before formatting, so the formatter
  // sees it.
  if (!result.has("elapsed_seconds")) result.set("elapsed_seconds", seconds);
  std::string output = format(call, result);
  // Taken out after formatting, so the reference is in neither the hooks' nor the observers' copy
  // of the result. It needs `output`, which the next statement moves away.
  Json page_ref = shown_read_ref(result.take(runtime::result_flag::read_ref), output);
  const CallRow& row = step_.rows.emplace_back(CallRow{.tool = call.name,
                                                       .call_id = call.call_id,
                                                       .command = call.salient,
                                                       .output = std::move(output),
                                                       .returncode = return_code(call, result),
                                                       .elapsed_seconds = seconds,
                                                       .page_ref = std::move(page_ref)});
  run_post_hooks(call, succeeded(result), row);
  turn_.notify([&](TurnObserver& observer) { observer.after_call(turn_, call, result, row); });

  // Rebuilt from all rows of the step so far, refused ones included, so the state published below
  // shows the step before it has ended.
  Json pending = Json::array();
  for (const CallRow& each : step_.rows) pending.push_back(each.to_json());
  turn_.state->set("_pending_history", std::move(pending));
  turn_.publish();
  if (!succeeded(result)) remember_failure(call, result, row);
  track_files_seen(*turn_.state, call);

  step_.debug.exec_command = "/tool " + call.name;
  // A call without a return code is logged as -1.
  step_.debug.exec_returncode = static_cast<int>(row.returncode.value_or(-1));
  step_.debug.exec_stdout = first_chars(result.dump(), output_excerpt_chars);
  if (turn_.events_cb) show(call, result, row);
}

void CallReporter::run_post_hooks(const PreparedCall& call, bool ok, const CallRow& row) const {
  const Json common = Json::object(
      {{"tool", call.name}, {"call_id", call.call_id}, {"loop", step_.number()}, {"returncode", row.returncode}});
  // This hook runs for every finished call, the one below only for calls that behave like a shell
  // command.
  trigger_hooks("post_tool", Json::object({{"ok", ok}}).merge(common));
  if (!call.is_shell_flavored) return;
  // The duration is in whole milliseconds: 1.5 seconds give 1500, and a missing time gives 0.
  trigger_hooks("post_command",
                Json::object({{"command", call.salient}, {"output", first_chars(row.output, 1000)}, {"done", false}})
                    .merge(common)
                    .set("duration_ms", static_cast<int64_t>(row.elapsed_seconds.value_or(0) * 1000)));
}

void CallReporter::remember_failure(const PreparedCall& call, const ToolResult& result, const CallRow& row) const {
  // Redacted before the cropping below: a secret cut in two might no longer be recognised.
  const std::string output = redact_tool_text(row.output);
  // The tool's own error is preferred, then its output, then a fixed text, so a failure record
  // always has a message.
  const std::string error = or_default(redact_tool_text(result["error"].text()), or_default(output, "Tool failed"));
  runtime::ToolFailure failure{.timestamp = iso_local(),
                               .tool = call.name,
                               .display_name = call.display_name,
                               .command = tui::crop_cells(redact_tool_text(call.salient), 500, tui::Crop::middle),
                               .error = tui::crop_cells(error, 1200),
                               .output_tail = last_chars(output, 1200),
                               .returncode = row.returncode,
                               .elapsed_seconds = row.elapsed_seconds.value_or(0),
                               .agent_id = turn_.agent_or(runtime::primary_agent_id),
                               .terminal = or_default(runtime::agent_scope_terminal(turn_.agent), "temporary"),
                               .recovery = recovery_of(result)};
  // Kept in two places: the last ten in this turn's state, and one through the runtime's own
  // store. The JSON is made first, because the next line moves the failure away.
  turn_.state->append("_recent_failures", failure.to_json(), max_state_failures);
  runtime::remember_tool_failure(std::move(failure));
}

void CallReporter::show(const PreparedCall& call, const ToolResult& result, const CallRow& row) {
  const double seconds = row.elapsed_seconds.value_or(0);
  Json event = ui::build_tool_event({.name = call.name,
                                     .display_name = call.display_name,
                                     .summary = call.salient,
                                     .output = row.output,
                                     .elapsed = seconds,
                                     .call_id = call.call_id,
                                     .returncode = row.returncode},
                                    result);
  // Set only when details were on as the call was announced. The snapshot is moved out here, so it
  // serves one trace.
  if (before_) {
    event.set("trace", tools::build_tool_trace({.tool = call.name,
                                                .display_name = call.display_name,
                                                .arguments = call.arguments,
                                                .result = result,
                                                .model_output = row.output,
                                                .elapsed = Seconds(seconds),
                                                .cwd = turn_.cwd(),
                                                .before = std::move(*before_)}));
  }
  // Stored before it is drawn, so that an error in drawing, which is only logged, cannot cost the
  // history its entry.
  turn_.chat_history->append(event);
  turn_.history_recorded = true;
  try {
    if (turn_.renders) transcript_.event(event);
  } catch (const std::exception& error) {
    runtime::diag("transcript_render_failed", Json::object({{"tool", call.name}, {"error", describe(error)}}));
  }
  // The finished event is queued ahead of the output that is sent, and both carry the call id by
  // which they can be matched.
  turn_.queue(
      {EventType::tool_finished, call.display_name, call.call_id, first_chars(call.salient, 200), succeeded(result)});
  turn_.send({EventType::tool_output, first_chars(row.output, output_excerpt_chars), call.call_id});
}

void CallReporter::flush() { transcript_.flush(); }

void CallReporter::close_step() {
  // A step in which no call was reported leaves the earlier `lastOutput` alone and emits no batch
  // end.
  if (outputs_.empty()) return;
  // The outputs are joined in call order, then trimmed together to twice the limit of a single
  // result, so many calls share that room.
  turn_.state->set("lastOutput", runtime::trim_text(join(outputs_, "\n---\n"),
                                                    2 * runtime::tool_result_chars("", turn_.state.get())));
  for (const CallRow& row : step_.rows) {
    Json fields = turn_.with_ids(Json::object({{"name", row.tool}, {"call_id", row.call_id}, {"ok", !row.failed()}}));
    // Emitted before the output is added to `fields`: extensions get the name, the id and the
    // outcome, while the journal entry also holds a redacted excerpt and the step number.
    emit_event("tool.result", fields);
    fields.set("output", first_chars(redact_tool_text(row.output), output_excerpt_chars)).set("loop", step_.number());
    runtime::journal::append("tool_result", std::move(fields));
  }
  // Comes once, after the results of the whole step, so a listener can take it as the end of the
  // batch.
  emit_event("tool.batch_end", turn_.with_ids());
}

}  // namespace qorvane::engine
