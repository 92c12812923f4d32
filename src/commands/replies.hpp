#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "terminal/arbiter.hpp"
#include "tui/console.hpp"
#include "tui/symbols.hpp"
#include "ui/blocking.hpp"

/// Forms of answer that several families of commands share.
namespace qorvane::commands {

/// Prints the message, green for a success and red for a failure.
inline void print_outcome(const Outcome& outcome) {
  tui::console().print_text(outcome.message, outcome ? "green" : "red");
}

/// A chooser's label (markup), which shows whether the row is the one in force.
inline std::string radio_label(std::string_view name, bool current) {
  return tui::markup("{} {}", current ? tui::symbols::DOT : tui::symbols::DOT_OPEN, name);
}

/// Whether a chooser of `count` rows can be offered. Otherwise says why nothing is chosen, rather than calling it
/// cancelled: there is nothing to choose from (`none`), or nobody can choose here and the line needs its argument.
inline bool can_offer(size_t count, std::string_view none, std::string_view usage) {
  if (count == 0) {
    tui::console().print_text(none, "dim");
  } else if (!terminal::is_interactive()) {
    tui::console().print_text(fmt::format("Usage: {}", usage), "yellow");
  }
  return count > 0 && terminal::is_interactive();
}

/// Runs `work`; when the user cancels one of its waits, prints `notice` instead of failing.
template <class Work>
void unless_cancelled(std::string_view notice, Work work) {
  try {
    work();
  } catch (const ui::BlockingOperationCancelled&) {
    tui::console().print_text(notice, "dim");
  }
}

}  // namespace qorvane::commands
