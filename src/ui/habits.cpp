/*
 * Matches a typed line against fixed lists of words and returns a ready reply, or nothing if the
 * line should go its usual way. The place decides both which words count and which reply is given.
 */
#include "ui/habits.hpp"

#include "base/text.hpp"

namespace qorvane::ui {
namespace {

std::string_view way_out(HabitPlace place) {
  switch (place) {
    case HabitPlace::prompt:
      return "To leave, type /quit (the sign-in stays) or /exit (signs out too). Nothing was sent.";
    case HabitPlace::nested_prompt:
      return "To go back to the terminal you came from, type /back (or /quit). Nothing was sent.";
    case HabitPlace::turn:
      return "Nothing was sent. Esc stops this turn; type /quit once it has ended.";
    case HabitPlace::line_turn:
      return "Nothing was sent. /quit works once this turn has ended.";
  }
  return {};
}

}  // namespace

std::optional<std::string> habit_answer(std::string_view typed, HabitPlace place) {
  const std::string line = to_lower(trim(typed));
  const bool in_turn = place == HabitPlace::turn || place == HabitPlace::line_turn;
  // Tested ahead of the list below, which also holds ":w" and gives it the way out in the other
  // places.
  if (line == ":w" && place == HabitPlace::prompt) {
    return "Nothing to save: the session is saved after every line. To leave, type /quit.";
  }
  if (line == "?" || (in_turn && line == "help")) {
    return in_turn ? "Nothing was sent. /help lists the commands once this turn has ended."
                   : "/help lists the commands; / alone opens a palette of them. Nothing was sent.";
  }
  // Case and outer blanks are already gone, so " :Q " matches ":q". At a prompt "/quit" and "exit"
  // yield nothing and go on.
  if (is_one_of(line, {"q", "quit", ":q", ":q!", ":qa", ":qa!", ":wq", ":x", ":w"}) ||
      (in_turn && is_one_of(line, {"exit", "/exit", "/quit", "/q"}))) {
    return std::string(way_out(place));
  }
  return std::nullopt;
}

}  // namespace qorvane::ui
