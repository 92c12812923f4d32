#pragma once

#include <string>

#include "tui/editor/completion.hpp"

/// The completer of the prompt. It runs on the prompt's worker thread, never waits for the network, and reports no
/// failure: what cannot be looked up is not offered.
namespace qorvane::commands {

/// For the text before the cursor: a slash command or its arguments, else a line for the shell.
tui::Completions complete_input(const std::string& text, tui::CompletionTrigger trigger);

}  // namespace qorvane::commands
