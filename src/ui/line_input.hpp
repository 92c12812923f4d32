#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorvane::ui {

enum class Echo { shown, hidden };

/// Asks for one line, with Backspace, Ctrl+U and Ctrl+W, and returns it trimmed. No value after Esc, Ctrl+C or the
/// end of the input. Without a terminal it reads a plain line.
std::optional<std::string> safe_input_line(std::string_view prompt, Echo echo = Echo::shown);
/// `safe_input_line` for a question that the typed line answers ("[y/N]", a name typed to confirm), which takes only
/// a deliberate Enter: none in the question's first moments, nor one that came with the keys before it (a paste, a
/// program typing). What was typed before the question appeared is no part of the answer and goes back to the
/// prompt, as does the line typed at it when the question ends without its Enter.
std::optional<std::string> ask_line(std::string_view prompt);
/// `ask_line` for a yes or no: true for "y" or "yes" alone. A line that is neither a yes nor a no declines, and goes
/// back to the prompt unsent.
bool confirm_line(std::string_view prompt);

}  // namespace qorvane::ui
