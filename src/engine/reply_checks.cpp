/*
 * Judges a model's answer in a fixed order: interrupt, debug record and token charge, error, empty
 * reply, provider stop, then display, truncation and cost. An empty Stop lets the step go on, a
 * retry verdict asks again, and an ExitReason ends the turn. The retry counts are kept in the
 * agent's state, so they carry over from one step to the next, and a good answer sets them back to
 * zero. What a failed turn died of is left there too, under `_last_error`.
 */
#include "engine/reply_checks.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "context/compaction.hpp"
#include "engine/request.hpp"
#include "engine/truncation.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/agents.hpp"
#include "runtime/journal.hpp"
#include "runtime/registry_lock.hpp"
#include "tui/symbols.hpp"
#include "ui/transcript_rows.hpp"

namespace qorvane::engine {
namespace {

using gateway::ChatResult;
using EventType = runtime::LoopEvent::Type;

constexpr int max_retries = 2;
constexpr int max_overflow_rounds = 2;

/// The response for the debug log, without the fields that say nothing.
Json raw_record(const ChatResult& response) {
  Json calls = Json::array();
  for (const gateway::ToolCall& call : response.tool_calls) {
    calls.push_back(Json::object({{"name", call.name}, {"arguments", call.arguments}}));
  }
  Json record = Json::object({{"reply", response.reply},
                              {"tool_calls", std::move(calls)},
                              {"finish_reason", response.finish_reason},
                              {"done", response.done},
                              {"error", response.error}});
  const Json::Object details{{"error_code", response.error_code},
                             {"_truncation_kind", to_string(response.truncation_kind)},
                             {"_dropped_calls", response.dropped_calls},
                             {"_reasoning", response.reasoning},
                             {"_served_model", response.served_model},
                             {"_billing", response.billing},
                             {"_budget", response.budget},
                             {"_diag_events", response.diag_events}};
  // Unlike the five fields above, these are written only when they hold something, so a missing
  // `_dropped_calls` in the log means zero.
  for (const auto& [key, value] : details) {
    if (value.truthy()) record.set(key, value);
  }
  return record;
}

// Fills in the response half of the entry that Requester::ask began. It runs before the error
// branch, so failed steps have a full entry as well.
void complete_debug_entry(Step& step) {
  const ChatResult& response = step.response;
  step.debug.response_raw = raw_record(response);
  step.debug.reply = response.reply;
  step.debug.command = join(step.tool_names(), ", ");
  step.debug.done = response.done;
  step.debug.error = response.error;
  step.debug.billing = response.billing;
}

void charge_usage(const Turn& turn, const Json& billing) {
  if (!turn.agent) return;
  // A count that is missing, not a number or negative is taken as 0, so a bad record can never
  // lower the usage.
  const auto count = [&](const char* key) { return std::max<int64_t>(billing[key].to_int().value_or(0), 0); };
  // The reported total wins; the sum stands in when there is none. With no total, 1200 prompt and
  // 300 completion tokens are charged as 1500.
  const int64_t tokens =
      count("totalTokens") > 0 ? count("totalTokens") : count("promptTokens") + count("completionTokens");
  // A set, because several ancestors may share a group, which is to be charged once for the reply.
  std::set<std::string> branch_ids;
  {
    const auto lock = runtime::lock_registry();
    turn.agent->usage_tokens += tokens;
    for (const std::string& id : runtime::agent_ancestry(turn.agent_id)) {
      const auto member = runtime::get_agent(id);
      if (member && !member->group_id.empty()) branch_ids.insert(member->group_id);
    }
  }
  // Called after the lock's scope has closed, so the hook does not run while the registry is held.
  if (seams().record_branch_usage) seams().record_branch_usage(branch_ids, tokens);
}

/// Empty replies and dropped streams share one allowance. False once it is spent.
bool retry_empty(Turn& turn, std::string_view reason) {
  // Attempts 1 and 2 are granted and attempt 3 is refused. As dropped streams raise the same
  // counter, one empty reply followed by one dropped stream uses up both.
  const int64_t attempt = turn.state->increment("_silent_fail_count");
  if (attempt > max_retries) return false;
  turn.say("[dim yellow](empty response — asking AI to retry)[/dim yellow]");
  turn.note(fmt::format("-Empty-response retry {}/{}: {}", attempt, max_retries, reason));
  return true;
}

bool retry_dropped(Turn& turn, const ChatResult& response) {
  const int64_t attempt = turn.state->increment("_silent_fail_count");
  if (attempt > max_retries) return false;
  const double credits = response.error_charged_credits.value_or(0);
  turn.say("[muted](connection to the model dropped — retrying {}/{}{})[/muted]", attempt, max_retries,
           credits > 0 ? fmt::format("; the interrupted attempt used {} credits", credits) : "");
  turn.note(
      fmt::format("-Dropped-stream retry {}/{}: The connection to the model provider failed before an answer arrived.",
                  attempt, max_retries));
  return true;
}

/// A provider's refusal may quote its error document: what it says is its `message`.
std::string provider_words(const std::string& error) {
  // Takes the span from the first "{" to the last "}" and keeps what stands around it: `400:
  // {"error":{"message":"Too long"}} (id 7)` becomes `400: Too long (id 7)`. An `error` that is
  // itself a string is used as the message. When the span does not parse or has no message, the
  // text comes back unchanged.
  const size_t open = error.find('{');
  const size_t close = error.rfind('}');
  if (open == error.npos || close == error.npos || close < open) return error;
  const Json document = Json::parse_or_null(std::string_view(error).substr(open, close - open + 1));
  const Json& inner = document["error"].is_object() ? document["error"] : document;
  const std::string message =
      or_default(inner["message"].text(), document["error"].is_string() ? document["error"].str() : "");
  return is_blank(message) ? error : error.substr(0, open) + trim(message) + error.substr(close + 1);
}

Verdict recover_from_overflow(Turn& turn, const std::string& error) {
  // Tested before the increment, so two rounds of compaction are allowed and the third overflow in
  // a row ends the turn.
  if (turn.state->integer("_overflow_retry") >= max_overflow_rounds) {
    const std::string giving_up =
        fmt::format("(context overflow persists after {} compaction rounds — giving up)", max_overflow_rounds);
    turn.say("[red]{}[/red]", giving_up);
    turn.state->set("_last_error", giving_up + "\n" + trim(provider_words(error)));
    return ExitReason::backend_error;
  }
  turn.state->increment("_overflow_retry");
  turn.say("[dim yellow](context overflow — compacting and retrying)[/dim yellow]");
  // A retry makes sense only if the compaction succeeded; an interrupted or failed one ends the
  // turn with the reason that unless_ready gives.
  return unless_ready(turn.context.compact_now()).value_or(Verdict::retry());
}

Verdict handle_error(Turn& turn, const ChatResult& response) {
  // The order inside the condition matters: retry_empty counts an attempt and writes a note, so it
  // may run only once the code has matched. When the allowance is spent it returns false, and the
  // error falls through to the plain report at the end. The next condition works the same way.
  if (response.error_code == "upstream_truncated" &&
      retry_empty(turn, "The upstream stream ended before the model finished.")) {
    return Verdict::retry();
  }
  if (response.error_retryable &&
      is_one_of(response.error_code, {"upstream_request_failed", "upstream_unreachable", "upstream_timeout"}) &&
      retry_dropped(turn, response)) {
    return Verdict::retry();
  }
  // Compaction is tried only for a thread of more than three messages. On an error the provider's
  // text is in `reply`, which is why that is what gets searched.
  if (turn.context.thread_mode() && turn.context.thread().size() > 3 && context::is_context_overflow(response.reply)) {
    return recover_from_overflow(turn, response.reply);
  }
  turn.say("[red]{}[/red]", response.reply);
  turn.note_error(response.reply);
  turn.state->set("_last_error", response.reply);
  return ExitReason::backend_error;
}

/// A reply that says nothing, or announces calls and brings none, is discarded.
Stop check_substance(Turn& turn, Step& step) {
  const ChatResult& response = step.response;
  const bool has_text = !response.reply.empty();
  // Text with finish_reason "stop" passes, while the same text with "tool_calls" and no calls does
  // not. A truncated reply passes even when empty, because recover_from_truncation deals with it
  // later.
  if (!response.tool_calls.empty() || response.truncated() || (has_text && response.finish_reason != "tool_calls")) {
    // An empty truncated reply passes without clearing the count, so it does not renew the
    // allowance for retries.
    if (has_text || !response.tool_calls.empty()) turn.state->set("_silent_fail_count", 0);
    return std::nullopt;
  }
  std::string message =
      fmt::format("AI produced an invalid tool-free turn (finish_reason={}, completion_tokens={}).",
                  or_default(response.finish_reason, "missing"), response.billing["completionTokens"].as_int());
  // A discarded reply returns no stop: the flag makes check_reply blank `turn.reply`, which leaves
  // the inbox unread and shows nothing.
  step.discarded = retry_empty(turn, message);
  if (step.discarded) return std::nullopt;
  turn.say("[yellow]{}[/yellow]", message);
  turn.state->set("_last_error", message);  // what a script or an editor is told
  turn.note_error(std::move(message));
  return ExitReason::silent_failure;
}

void show_reply(Turn& turn, Step& step) {
  const std::string& reply = turn.reply;
  const bool final = step.response.tool_calls.empty();
  emit_event("assistant.reply",
             turn.with_ids(Json::object({{"text", reply}, {"final", final}, {"visible", turn.renders}}))
                 .set("agent_id", turn.agent_or("main")));
  const std::string line = trim(reply);
  // A single line of up to 100 characters that comes with tool calls is usually a passing remark
  // and gets a bullet; longer or multi-line text is laid out as Markdown.
  step.shown_as_markdown = step.is_plain_answer() || contains(line, "\n") || char_count(line) > 100;
  if (!step.shown_as_markdown) {
    turn.say("[accent]{}[/accent] [dim]{}[/dim]", tui::symbols::BULLET, line);
  } else if (turn.renders) {
    ui::print_markdown(turn.console(), reply);
  }
  // A reply cut off again at the same place brought nothing new: the answer holds it once. The pieces of an answer
  // that goes on after a cut differ, and stay joined.
  const bool repeated = turn.state->integer("_truncation_retry_count") > 0 && !turn.step_replies.empty() &&
                        trim(turn.step_replies.back()) == line;
  if (!repeated) turn.step_replies.push_back(reply);
  turn.state->set("lastReply", reply);
  turn.publish();
  if (!turn.events_cb) return;
  if (!repeated) turn.record_reply(reply, final ? "final" : "intermediate");
  // A streamed reply has already reached the host in pieces, so only its end is announced;
  // otherwise the whole text is sent here.
  turn.send(step.streamed ? runtime::LoopEvent{EventType::ai_end} : runtime::LoopEvent{EventType::ai, reply});
}

void show_billing(Turn& turn, const Json& billing) {
  // Amounts arrive in cents: a cost of 250 and a balance of 1000 read $2.50 and $10.00. A step
  // that cost nothing prints no line.
  const double cents = billing["costCents"].as_double();
  if (cents <= 0 || !foundation::config_flag("show_billing")) return;
  std::string text =
      fmt::format("{0} {1} ${2:.2f} {1} balance ${3:.2f}", billing["official"].truthy() ? "official" : "external",
                  tui::symbols::BULLET, cents / 100, billing["balanceCents"].as_double() / 100);
  turn.say("[dim]({})[/dim]", text);
  turn.send({EventType::billing, std::move(text)});
}

}  // namespace

Stop check_reply(Turn& turn, Step& step) {
  ChatResult& response = step.response;
  // This comes first, so that a half-finished answer is neither judged as an error nor retried as
  // an empty reply. What had arrived is kept in `cut_reply`, unless it is empty or just the
  // "(interrupted)" marker.
  if (response.interrupted) {
    if (!is_one_of(response.reply, {"", "(interrupted)"})) {
      turn.console().print_format("\n[dim]Partial response preserved: {}[/dim]", first_chars(response.reply, 300));
      turn.cut_reply = response.reply;
    } else if (turn.renders) {
      turn.console().print("\n[yellow]Stopped while the model was answering.[/yellow]");
    }
    turn.reply = response.reply;
    return ExitReason::interrupted;
  }
  complete_debug_entry(step);
  charge_usage(turn, response.billing);
  if (response.error) return handle_error(turn, response);

  // Any answer without an error ends the streak, so the limit applies to overflows in a row and
  // not to the whole turn.
  turn.state->set("_overflow_retry", 0);
  // Has to precede check_substance, which takes any non-empty string for text: a reply of bare
  // spaces would otherwise pass as an answer.
  if (is_blank(response.reply)) response.reply.clear();
  if (auto stop = check_substance(turn, step)) return stop;
  turn.reply = step.discarded ? "" : response.reply;
  runtime::journal::append("ai_response", turn.with_ids(Json::object({{"reply", first_chars(response.reply, 200)},
                                                                      {"tools", step.tool_names()},
                                                                      {"finish_reason", response.finish_reason}}))
                                              .set("loop", step.number()));
  if (is_one_of(response.finish_reason, {"content-filter", "safety", "content_filter"})) {
    // The turn fails here, so the user and a script are told why, as the model is.
    const std::string why = fmt::format("Provider stopped the response: {}.", response.finish_reason);
    turn.note("-" + why);
    turn.say("[red]{}[/red]", why);
    turn.state->set("_last_error", why);
    return ExitReason::provider_error;
  }
  // Only now has the model both seen the inbox and answered.
  if (!turn.reply.empty() || !response.tool_calls.empty()) turn.inbox.clear();
  if (!turn.reply.empty()) show_reply(turn, step);
  turn.context.note_response(response);
  // Runs after the reply was shown and noted in the context. If it stops the step, the cost line
  // below is skipped.
  if (auto stop = recover_from_truncation(turn, step)) return stop;
  show_billing(turn, response.billing);
  return std::nullopt;
}

}  // namespace qorvane::engine
