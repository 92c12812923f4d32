#pragma once

#include <span>
#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "context/history.hpp"

/// The live state: all that changes from step to step, written afresh for each request and never stored.
namespace qorvane::runtime {
class AgentState;
}

namespace qorvane::context {

/// Facts gathered with the system prompt but kept out of it, so that it stays cacheable.
struct VolatileContext {
  std::string cwd;       ///< as the private-file rules allow it to be shown
  std::string children;  ///< "id [status], ..." or "(none)"
  std::string plan_mode;
  std::string inbox;
  std::string repair_note;
  std::string parallel_results;
  std::string memory_highlight;
  std::string skill_highlight;
};

struct LiveStateInput {
  std::string task;
  /// The chat history without the current turn's input.
  std::span<const Json> history;
  const HistoryCounts* history_counts = nullptr;  ///< of `history`, where kept
  int loop = 0;                                   ///< the step's index, from 0
  int max_loops = 0;
  /// With a thread, the task, the tool outputs and the conversation are not repeated here.
  bool thread_mode = true;
  /// Gives the task although there is a thread: for when a summary has replaced its message.
  bool restate_task = false;
  /// Besides those about loops and stale files, which are found here.
  Strings warnings;
  /// The summary of the agent's open branches.
  std::string open_branches;
  /// From `get_terminals_snapshot`, taken once per step.
  std::string terminals;
  VolatileContext facts;
};

/// The text before it is fitted to its budget.
std::string build_user_message(const runtime::AgentState& state, const LiveStateInput& input);

/// "ZH", "JA", "KO" or "EN".
std::string detect_lang(std::string_view text);

}  // namespace qorvane::context
