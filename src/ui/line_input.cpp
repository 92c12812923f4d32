#include "ui/line_input.hpp"

#include "base/utf8.hpp"
#include "terminal/arbiter.hpp"
#include "tui/console.hpp"
#include "tui/deliberate_keys.hpp"
#include "tui/fit.hpp"
#include "ui/blocking.hpp"
#include "ui/plain_input.hpp"

namespace qorvane::ui {
namespace {

using tui::console;

constexpr Seconds hold_timeout = 2s;

std::string printable(std::string_view line) { return replace_all(tui::sanitize(line), "\n", " "); }

enum class Entry { value, answer };

std::optional<std::string> read_keys(terminal::TerminalSession& keys, Echo echo, const Event& interrupted,
                                     Entry entry) {
  using Kind = tui::DeliberateKeys::Kind;
  const ScopeExit end_row([] { console().print(); });
  tui::DeliberateKeys deliberate;
  // What was typed before the question appeared was meant for what stood there then, never the start of a value.
  deliberate.take_typed_ahead();
  std::string line;
  bool submitted = false;
  // A line left unsent at a question that it would have answered is still the person's: it goes to the prompt too.
  // What came before a hidden question may be its secret typed early, which the prompt would show: it is dropped.
  const ScopeExit kept([&] {
    std::string typed = deliberate.take_text();
    if (echo == Echo::hidden) return;
    tui::keep_typed(typed + (entry == Entry::answer && !submitted ? trim(printable(line)) : ""));
  });
  std::string shown;
  // A line only grows or shrinks at its end.
  const auto show = [&](std::string_view line) {
    if (echo == Echo::hidden) return;
    const std::string before = std::exchange(shown, printable(line));
    const auto erased_cells = static_cast<size_t>(std::max(0, cell_width(before) - cell_width(shown)));
    console().write(shown.starts_with(before) ? shown.substr(before.size()) : repeat("\b \b", erased_cells));
  };
  const TimePoint asked = Clock::now();
  while (const auto key = keys.read_key({}, interrupted)) {
    if (terminal::cancels(*key)) return std::nullopt;
    // Typing that goes on from before the question is no part of its line. At a value line an Enter that came with
    // the keys before it submits: a value is often pasted, or typed by a program, with its Enter.
    const bool typed_before = deliberate.press_in_line(*key, keys.read_at()).kind == Kind::text;
    if (typed_before && (entry == Entry::answer || !key->text.empty())) continue;
    // What is typed at once is the value's; but nobody has read the question in its first moments, so an Enter
    // then was meant for what stood there before (the picker that led here, say), and submits nothing.
    if (key->name == "enter" && keys.read_at() - asked < tui::DeliberateKeys::grace) continue;
    if (key->name == "enter") {
      submitted = true;
      return trim(printable(line));
    }
    line.resize(terminal::kept_after(*key, line));
    line += key->text;
    show(line);
  }
  return std::nullopt;
}

std::optional<std::string> read_line(std::string_view prompt, Echo echo, Entry entry) {
  const Event interrupted;
  const ScopeExit ctrl_c = set_on_interrupt(interrupted);
  try {
    // The prompt follows the hold, so that what is typed in answer is never echoed by the terminal itself.
    if (auto keys = terminal::hold("input-line", {.timeout = hold_timeout}); keys.interactive()) {
      console().write(prompt);
      return read_keys(keys, echo, interrupted, entry);
    }
  } catch (const terminal::TerminalBusy&) {
    if (echo == Echo::hidden) return std::nullopt;
  }
  console().write(prompt);
  const PlainLine line = read_plain_line(interrupted);
  return line.end == PlainLine::End::line ? std::optional(line.text) : std::nullopt;
}

}  // namespace

std::optional<std::string> safe_input_line(std::string_view prompt, Echo echo) {
  return read_line(prompt, echo, Entry::value);
}

std::optional<std::string> ask_line(std::string_view prompt) { return read_line(prompt, Echo::shown, Entry::answer); }

bool confirm_line(std::string_view prompt) {
  const std::string line = trim(ask_line(prompt).value_or(""));
  const std::string answer = to_lower(line);
  if (is_one_of(answer, {"y", "yes"})) return true;
  // Anything else declines; but a sentence is no answer, and stays the person's, unsent.
  if (!is_one_of(answer, {"", "n", "no"})) tui::keep_typed(line);
  return false;
}

}  // namespace qorvane::ui
