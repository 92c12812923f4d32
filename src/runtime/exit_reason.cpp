/*
 * One table ties each exit reason to its stored name, its turn status and a line for people, and
 * the lookups each read one row of it. Whether a turn can be continued is decided apart from the
 * table, by a list of stored names. A new reason therefore needs a row in the table and, if it may
 * be continued, a place in that list.
 */
#include "runtime/exit_reason.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"

namespace qorvane::runtime {
namespace {

struct ReasonRow {
  ExitReason reason;
  std::string_view name;
  TurnStatus status;
  // May be empty; `exit_reason_text` then shows the name.
  std::string_view text;
};

using enum ExitReason;
constexpr auto reasons = std::to_array<ReasonRow>({
    {completed, "completed", TurnStatus::completed, ""},
    {end_turn, "end_turn", TurnStatus::completed, ""},
    {max_loops, "max_loops", TurnStatus::incomplete, "ran out of loop budget before finishing"},
    {max_loops_wrapup, "max_loops_wrapup", TurnStatus::incomplete, "ran out of loop budget and wrapped up"},
    {aborted, "aborted", TurnStatus::interrupted, "aborted by the control plane"},
    {interrupted, "interrupted", TurnStatus::interrupted, "interrupted"},
    {backend_error, "backend_error", TurnStatus::failed, "backend error"},
    {provider_error, "provider_error", TurnStatus::failed, "provider ended the turn (filter/safety)"},
    {silent_failure, "silent_failure", TurnStatus::failed, "provider returned empty turns (silent failure)"},
    {repetition, "repetition", TurnStatus::incomplete, "stopped repeating itself (repetition breaker)"},
    {warning_force_exit, "warning_force_exit", TurnStatus::incomplete, "warning circuit breaker tripped"},
    {user_denied, "user_denied", TurnStatus::interrupted, "user denied an approval prompt"},
    {runtime_error, "runtime_error", TurnStatus::failed, "internal runtime error"},
    {sensitive_input, "sensitive_input", TurnStatus::incomplete, ""},
    {queued, "queued", TurnStatus::incomplete, ""},
    {busy, "busy", TurnStatus::incomplete, ""},
    {staleness, "staleness", TurnStatus::incomplete, "stopped producing output (idle-step limit)"},
    {repair_gave_up, "repair_gave_up", TurnStatus::failed, "gave up repairing malformed tool calls"},
    {parse_gave_up, "parse_gave_up", TurnStatus::failed, "gave up parsing the model's responses"},
});

// The search result is dereferenced unchecked, so each enumerator must have a row. The order of
// the rows does not matter.
const ReasonRow& row_of(ExitReason reason) { return *std::ranges::find(reasons, reason, &ReasonRow::reason); }

}  // namespace

std::string_view to_string(ExitReason reason) { return row_of(reason).name; }

std::string_view to_string(TurnStatus status) {
  // Indexed by the enumerator's value, so the order must follow `TurnStatus`: `failed` is 2 and
  // gives the third name.
  constexpr std::array names{"completed", "interrupted", "failed", "incomplete"};
  return names.at(static_cast<size_t>(status));
}

std::string_view exit_reason_text(ExitReason reason) {
  const ReasonRow& row = row_of(reason);
  // `queued` has no text and gives "queued"; `max_loops` gives its sentence.
  return row.text.empty() ? row.name : row.text;
}

TurnStatus turn_status_of(ExitReason reason) { return row_of(reason).status; }

// Works on text because some accepted names, such as "truncated" and "crash_recovery", have no
// enumerator. The turn status does not settle the answer: "aborted" and "user_denied" both map to
// `interrupted`, yet the first can be continued and the second cannot. An unknown name gives
// false.
bool is_continuable_reason(std::string_view reason) {
  return is_one_of(
      reason, {"aborted", "max_loops", "staleness", "truncated", "repetition", "interrupted", "parse_failed",
               "backend_error", "parse_gave_up", "runtime_error", "crash_recovery", "provider_error", "repair_gave_up",
               "silent_failure", "max_loops_wrapup", "warning_force_exit"});
}

}  // namespace qorvane::runtime
