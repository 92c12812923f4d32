#include "ui/line_input.hpp"

#include "base/utf8.hpp"
#include "terminal/arbiter.hpp"
#include "tui/console.hpp"
#include "tui/fit.hpp"
#include "ui/blocking.hpp"
#include "ui/plain_input.hpp"

namespace qorvane::ui {
namespace {

using terminal::KeyName;
using tui::console;

constexpr Seconds hold_timeout = 2s;

/// Where the last word begins, whatever blanks follow it.
size_t last_word_start(const std::string& line) {
  const size_t end = line.find_last_not_of(' ');
  return end == line.npos ? 0 : line.rfind(' ', end) + 1;
}

/// Applies the key to the line and returns what a terminal must be sent to show the change.
std::string edit(std::string& line, const terminal::Key& key) {
  if (key.is_text()) {
    const std::string text = replace_all(tui::sanitize(key.text), "\n", " ");
    line += text;
    return text;
  }
  size_t kept = line.size();
  if (key.name == KeyName::backspace && !line.empty()) kept = previous_grapheme(line, line.size());
  if (key.is_ctrl('u')) kept = 0;
  if (key.is_ctrl('w')) kept = last_word_start(line);
  const auto cells = static_cast<size_t>(cell_width(line.substr(kept)));
  line.resize(kept);
  return repeat("\b \b", cells);
}

std::optional<std::string> read_keys(terminal::TerminalSession& keys, Echo echo, const Event& interrupted) {
  const ScopeExit end_row([] { console().print(); });
  std::string line;
  while (const auto key = keys.read_key({}, interrupted)) {
    if (key->cancels()) break;
    if (key->name == KeyName::enter) return trim(line);
    const std::string change = edit(line, *key);
    if (echo == Echo::shown) console().write(change);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> safe_input_line(std::string_view prompt, Echo echo) {
  const Event interrupted;
  const ScopeExit ctrl_c = set_on_interrupt(interrupted);
  try {
    // The prompt follows the hold, so that what is typed in answer is never echoed by the terminal itself.
    if (auto keys = terminal::hold("input-line", {.timeout = hold_timeout}); keys.interactive()) {
      console().write(prompt);
      return read_keys(keys, echo, interrupted);
    }
  } catch (const terminal::TerminalBusy&) {
    if (echo == Echo::hidden) return std::nullopt;
  }
  console().write(prompt);
  const PlainLine line = read_plain_line(interrupted);
  return line.end == PlainLine::End::line ? std::optional(line.text) : std::nullopt;
}

}  // namespace qorvane::ui
