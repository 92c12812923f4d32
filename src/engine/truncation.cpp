/*
 * Decides after each reply whether it was cut off, and what the next step has to do differently.
 * Repeated cut-offs are counted in the agent's state, and each further one in a row brings
 * stronger measures: advice to the model, clearing of older outputs, compaction, and finally the
 * end of the turn. A reply with whole tool calls counts as progress and starts the count again.
 * The kind of cut-off selects the advice, because a broken connection or bad JSON is not helped by
 * shorter writes.
 */
#include "engine/truncation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "base/lists.hpp"
#include "engine/request.hpp"
#include "runtime/short_memory.hpp"
#include "tui/symbols.hpp"

namespace qorvane::engine {
namespace {

using gateway::ChatResult;
using gateway::Truncation;

// The third cut-off in a row without a whole tool call ends the turn.
constexpr int max_cut_offs = 3;
/// Below this many tokens of room for the reply, older tool outputs are cleared early.
constexpr int64_t room_pressure = 6000;

bool cut_in_transit(Truncation kind) {
  return kind == Truncation::stream_timeout || kind == Truncation::stream_dropped;
}

/// A reply that ran out of output room: writes are capped from here on.
bool caps_writes(Truncation kind) {
  // Defined by exclusion, so a kind added later will cap writes unless it is listed here.
  return kind != Truncation::tool_args_malformed && kind != Truncation::reasoning && !cut_in_transit(kind);
}

void note_room_pressure(runtime::AgentState& state, const Json& budget) {
  const int64_t ceiling = budget["ceiling"].as_int();
  // A ceiling of 0 or less is ignored. The limit is the smaller of the provider's maximum and
  // 6000, so a model that can give just 4000 tokens is not under pressure at a ceiling of 4000,
  // while a ceiling of 3000 with a maximum of 8000 is.
  if (ceiling > 0 && ceiling < std::min(budget["providerMax"].as_int(), room_pressure)) {
    // Lowers the number to 4 at most, and leaves a 2 set by an earlier cut-off in place.
    state.set("_force_micro_keep", std::min<int64_t>(state.integer("_force_micro_keep", 4), 4));
  }
}

/// Only for calls that were cut off: arguments that arrived whole and did not parse have a note of their own.
void note_dropped_calls(Turn& turn, const ChatResult& response) {
  const std::span names(response.dropped_calls);
  // Empty when no call was lost, and then there is nothing to reissue.
  if (names.empty() || response.truncation_kind == Truncation::tool_args_malformed) return;
  turn.note_warning(fmt::format(
      "Your response was cut off while writing the arguments of: {}. {}", join(first_items(names, 4), ", "),
      response.tool_calls.empty() ? "Reissue it in smaller pieces."
                                  : "The earlier calls in that turn ran and their results are above — do NOT repeat "
                                    "them. Reissue only the cut-off call, smaller."));
}

void record_truncation(runtime::AgentState& state, Truncation kind) {
  state.update([&](Json& record) {
    Json& counts = record.slot("_truncation_counts");
    // Adds one under the kind and one under the total. Unlike the retry count, these are not reset
    // when a reply succeeds.
    for (const std::string_view key : {to_string(kind), std::string_view("_total")}) {
      counts.set(key, counts[key].as_int() + 1);
    }
  });
}

// Reports the same failure to the user, to the turn's errors and to the agent's state, each of
// which has its own reader.
ExitReason give_up(Turn& turn, Truncation kind, int64_t count) {
  const std::string what =
      kind == Truncation::tool_args_malformed
          ? fmt::format("Tool-call arguments were not valid JSON {} consecutive times ({})", count, to_string(kind))
          : fmt::format("Response cut off {} consecutive times ({})", count, to_string(kind));
  turn.say("[yellow]{} {} - {} - stopping.[/yellow]", tui::symbols::WARN, what,
           cut_in_transit(kind)                      ? "the connection to the model keeps breaking mid-answer"
           : kind == Truncation::tool_args_malformed ? "the model keeps writing arguments that do not parse"
                                                     : "even with maximum output budget and forced chunking");
  turn.note_error(what + "; unable to make progress.");
  turn.state->set("_last_error", what + "; unable to make progress.");  // what a script or an editor is told
  return ExitReason::silent_failure;
}

/// Notes the way out for the model, and returns the short version for the user.
std::string advise(Turn& turn, const ChatResult& response, int64_t count) {
  // Of the branches below, only the last changes the state: it sets the line cap, which the others
  // leave alone because length was not their trouble.
  const Truncation kind = response.truncation_kind;
  if (kind == Truncation::tool_args_malformed) {
    turn.note_warning(
        "The arguments of that tool call were not valid JSON, so the call was dropped. This was NOT a length limit — "
        "do not shorten your work. Reissue the same call with well-formed arguments (mind the escaping inside "
        "strings).");
    return "tool arguments did not parse - asking for a clean reissue";
  }
  if (cut_in_transit(kind)) {
    turn.note_warning(fmt::format(
        "Your previous response was cut off in transit ({}) — not by you, and not by a token limit. The part that "
        "arrived is above and has been kept. Continue from exactly where it stops; do not restart the answer, and do "
        "not repeat what is already there.",
        or_default(response.truncation_detail, to_string(kind))));
    return "response cut off in transit - continuing from the partial answer";
  }
  if (kind == Truncation::reasoning) {
    turn.note_warning(
        "Your reasoning consumed the entire token budget, leaving no room for output. Be more concise in your "
        "reasoning, or skip it for straightforward tasks.");
    return "reasoning used the whole budget - asking for less of it";
  }
  // The first cut-off allows 400 lines per call, a second in a row 150.
  const int cap = count == 1 ? 400 : 150;
  turn.state->set("_max_write_lines", cap);
  turn.note_warning(fmt::format(
      "Your last response was cut off at the output token limit - it was too long to finish. Do NOT rewrite the whole "
      "file in one call. Write at most {} lines per call ({} fs.write, fs.edit and fs.multi_edit): write the first "
      "part, then append the rest in a follow-up call.",
      cap, runtime::write_cap_note));
  return fmt::format("output hit the token limit - capping writes at {} lines", cap);
}

}  // namespace

Stop recover_from_truncation(Turn& turn, Step& step) {
  const ChatResult& response = step.response;
  runtime::AgentState& state = *turn.state;
  note_room_pressure(state, response.budget);
  // Calls listed here arrived whole, even if a later one in the same reply was cut off.
  const bool progressed = !response.tool_calls.empty();
  if (!response.truncated()) {
    // An empty reply that was not cut off proves no recovery, so the count and the clearing of
    // outputs stay as they are.
    if (!progressed && turn.reply.empty()) return std::nullopt;
    state.set("_truncation_retry_count", 0);
    state.erase("_force_micro_keep");
    return std::nullopt;
  }

  if (progressed) state.set("_truncation_retry_count", 0);
  // With progress, the stored count is 0 and this cut-off is handled as a first one. Without it,
  // three in a row give 1, 2 and 3, and the third gives up below.
  const int64_t count = progressed ? 1 : state.increment("_truncation_retry_count");
  note_dropped_calls(turn, response);
  record_truncation(state, response.truncation_kind);
  // Placed after the recording, so that the cut-off which ends the turn is in the statistics too.
  if (count >= max_cut_offs) return give_up(turn, response.truncation_kind, count);

  // Arguments that do not parse are no sign of a full context, so nothing is cleared for them.
  if (response.truncation_kind != Truncation::tool_args_malformed) {
    // Keeps four at the first cut-off and two from the second.
    state.set("_force_micro_keep", count == 1 ? 4 : 2);
    if (count >= 2 && turn.context.thread_mode()) {
      // If compaction ends in a stop, that is returned at once and no advice is noted.
      if (auto stop = unless_ready(turn.context.compact_now())) return stop;
    }
  }
  const std::string summary = advise(turn, response, count);
  step.sets_write_cap = caps_writes(response.truncation_kind);
  // The model is advised from the first cut-off on, but the user hears of it only when it happens
  // again.
  if (count >= 2) turn.say("[dim]{} {}[/dim]", tui::symbols::WARN, summary);
  return std::nullopt;
}

}  // namespace qorvane::engine
