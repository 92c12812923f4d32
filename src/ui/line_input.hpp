#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorvane::ui {

enum class Echo { shown, hidden };

/// Asks for one line, with Backspace, Ctrl+U and Ctrl+W, and returns it trimmed. No value after Esc, Ctrl+C or the
/// end of the input. Without a terminal it reads a plain line.
std::optional<std::string> safe_input_line(std::string_view prompt, Echo echo = Echo::shown);

}  // namespace qorvane::ui
