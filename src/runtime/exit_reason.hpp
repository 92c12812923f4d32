#pragma once

#include <optional>
#include <string_view>

/// Why a turn ended.
namespace qorvane::runtime {

/// Stored and reported under the enumerator's name.
enum class ExitReason {
  completed,
  end_turn,
  max_loops,
  max_loops_wrapup,
  aborted,
  interrupted,
  backend_error,
  provider_error,
  silent_failure,
  repetition,
  warning_force_exit,
  user_denied,
  /// The engine itself threw.
  runtime_error,
  // The turn never ran a step.
  sensitive_input,
  queued,
  busy,
  // Found in stored records only.
  staleness,
  repair_gave_up,
  parse_gave_up,
};

enum class TurnStatus { completed, interrupted, failed, incomplete };

std::string_view to_string(ExitReason reason);
std::string_view to_string(TurnStatus status);

/// One line for people; the reason's name when it has no text.
std::string_view exit_reason_text(ExitReason reason);
/// `failed` means that the turn stopped, through no choice of the model, before it answered.
TurnStatus turn_status_of(ExitReason reason);
/// Whether `/continue` can pick up a turn that ended so. Takes the stored name.
bool is_continuable_reason(std::string_view reason);

}  // namespace qorvane::runtime
