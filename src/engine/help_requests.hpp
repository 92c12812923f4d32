#pragma once

#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

/// A sub-agent asks its parent for a decision and waits for it, keeping its context.
namespace qorvane::engine {

inline constexpr Seconds help_wait = 300s;

struct HelpRequest {
  std::string question;
  std::string blocker;
  Strings needed_capabilities;
  Strings options;
};

struct HelpAnswer {
  enum class Kind { answered, caller_blocked, timeout, refused };
  Kind kind = Kind::refused;
  std::string decision;
  /// The parent's, or how to go on without an answer. For `refused`: why the child cannot ask.
  std::string guidance;
};

/// Blocks the child's thread, without its scheduler slot, until the answer, the time-out or its abort.
HelpAnswer ask_parent_for_help(const std::string& child_id, const HelpRequest& request, Seconds timeout = help_wait);

struct HelpDelivery {
  Outcome outcome;
  /// False: the answer stays in the child's inbox for its next step.
  bool waiting = false;
};
HelpDelivery answer_child_help(const std::string& parent_id, const std::string& child_id, const std::string& decision,
                               const std::string& guidance);

struct OpenQuestion {
  std::string child_id;
  std::string request_id;
};
/// The agent is about to wait on others and cannot answer meanwhile. Under the registry lock, once the agent reads as
/// waiting (so that a question asked later sees that instead): takes the questions of its children still open.
std::vector<OpenQuestion> take_open_questions(const std::string& parent_id);
/// Outside that lock: tells each asking child at once that its caller is blocked.
void answer_as_blocked(const std::string& parent_id, const std::vector<OpenQuestion>& questions);

}  // namespace qorvane::engine
