#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace qorvane::runtime {
class AgentState;
}

/// An agent's view into a named terminal: a window of its lines that follows the newest output or
/// stays where it was scrolled to. It is kept in the state's `_term_scroll`.
namespace qorvane::terminal {

/// The output's lines without shell markers, escape sequences and a trailing prompt; at most `terminal_buffer_lines`.
Strings term_buffer_lines(std::string_view output);

struct Viewport {
  int64_t start = 0;  ///< index of the first visible line
  bool is_live = true;
  int64_t height = 1;
};
Viewport term_viewport(const runtime::AgentState& state, const std::string& name, int64_t buffer_length);
/// Freezes the view at a line or, without one, lets it follow again. The next step shows the terminal either way.
void scroll_viewport(runtime::AgentState& state, const std::string& name, std::optional<int64_t> anchor);
/// Records how far the terminal has been shown. False when that is where it was shown last time.
bool note_terminal_shown(runtime::AgentState& state, const std::string& name, int64_t buffer_length,
                         size_t output_total);

}  // namespace qorvane::terminal
