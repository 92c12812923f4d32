#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "memory/signals/run_ids.hpp"
#include "runtime/exit_reason.hpp"
#include "runtime/thread.hpp"

/// What the user's next message says about the previous answer, logged to `repair_signals.jsonl`.
/// A model's verdict on it counts only as far as verbatim quotes prove it.
namespace qorvane::memory::repair_signals {

/// `QORVANE_REPAIR_SIGNALS`. Nothing else here is to be called while it is off.
bool enabled();

/// A message with the exchange that it follows.
struct Followup {
  std::string message;
  Strings earlier_messages;  ///< the user's, oldest first; never empty
  std::string previous_answer;
  RunIds run;
};

/// Logs the message. No value for the first of a conversation, which follows nothing.
std::optional<Followup> on_user_turn(std::string_view text, const runtime::Thread& thread, const RunIds& run);
/// Logs the endings that need no judgement: the user stopped the turn, or refused an action.
void on_turn_end(runtime::ExitReason reason, const RunIds& run);

/// The auxiliary model under each of its two prompts: from a message to the reply.
struct Judges {
  std::function<std::string(const std::string&)> classify;
  std::function<std::string(const std::string&)> reflect;
};
/// Classifies the follow-up and, when it corrects the agent, has the divergence stated. Logs both, and
/// returns the note for the agent, or nothing. It waits for the model and never throws.
std::string review_followup(const Followup& followup, const Judges& judges);

/// The share of character pairs that two texts have in common, from 0 to 1, in any script.
double similarity(std::string_view left, std::string_view right);

/// Runs `work`. Its failure is logged under `where`, so that a broken hook leaves a trace.
void noting_failure(std::string_view where, const std::function<void()>& work);

}  // namespace qorvane::memory::repair_signals
