#include "ui/habits.hpp"

#include "base/text.hpp"

namespace qorvane::ui {
namespace {

constexpr std::string_view leave_at_prompt =
    "To leave, type /quit (the sign-in stays) or /exit (signs out too). Nothing was sent.";
constexpr std::string_view leave_in_turn = "Nothing was sent. Esc stops this turn; type /quit once it has ended.";

}  // namespace

std::optional<std::string> habit_answer(std::string_view typed, HabitPlace place) {
  const std::string line = to_lower(trim(typed));
  const bool in_turn = place == HabitPlace::turn;
  if (line == ":w") {
    return in_turn ? std::string(leave_in_turn)
                   : "Nothing to save: the session is saved after every line. To leave, type /quit.";
  }
  if (line == "?" || (in_turn && line == "help")) {
    return in_turn ? "Nothing was sent. /help lists the commands once this turn has ended."
                   : "/help lists the commands; / alone opens a palette of them. Nothing was sent.";
  }
  if (is_one_of(line, {"q", "quit", ":q", ":q!", ":qa", ":qa!", ":wq", ":x"}) ||
      (in_turn && is_one_of(line, {"exit", "/exit", "/quit", "/q"}))) {
    return std::string(in_turn ? leave_in_turn : leave_at_prompt);
  }
  return std::nullopt;
}

}  // namespace qorvane::ui
