#pragma once

#include <functional>
#include <string>

#include "base/scope.hpp"

/// The one way to ask the user before a risky action.
namespace qorvane::ui {

enum class Answer { yes, no, always };

struct Question {
  std::string title;
  /// Shown literally. Its first line is the target; the rest are the reason and a preview.
  std::string body;
  std::string question;
  bool allow_always = false;
  bool destructive = false;
  /// Silence never answers it, whatever the mode's delay.
  bool waits_for_answer = false;
};

/// Asks in whatever form can reach the user now, one question at a time, from any thread. A question
/// that cannot be shown or is cancelled is a no; only the mode's delay turns silence into a yes.
Answer blocking_approval_prompt(const Question& question);
/// Whether a question would reach somebody now; when not, every question is a no that nobody gave.
bool can_ask_user();
inline bool confirm(const Question& question) { return blocking_approval_prompt(question) == Answer::yes; }

}  // namespace qorvane::ui
