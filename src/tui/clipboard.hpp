#pragma once

#include <string>
#include <string_view>

namespace qorvane::tui {

/// The sequence that asks the terminal to put the text on the system clipboard. It passes through SSH and tmux,
/// where no local clipboard can be reached.
std::string clipboard_sequence(std::string_view text);

}  // namespace qorvane::tui
