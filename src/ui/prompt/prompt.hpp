#pragma once

#include <functional>
#include <string>

#include "base/files.hpp"
#include "tui/editor/completion.hpp"
#include "ui/plain_input.hpp"

/// The prompt of the interactive loop: one line editor, which lives as long as the process.
namespace qorvane::ui {

/// What the prompt needs from the areas above it. An empty member leaves its feature out.
struct PromptHooks {
  tui::Completer complete;
  /// Alt+0: shows the inbox from the message with that key, or from its start for an empty one.
  std::function<void(const std::string& first_key)> open_inbox;
  /// Alt+R: shows the checklist of the working directory.
  std::function<void()> open_retask_view;
};
/// Filled at start-up, before the first prompt.
PromptHooks& prompt_hooks();

/// Reads one line, trimmed and with its pastes expanded. It is empty after Ctrl+C and when the terminal was busy, and
/// "/exit" after Ctrl+D. Setting `wake` cancels the read, and the next one opens with what was typed. Main thread only.
PlainLine read_prompt(const Path& directory, const Event& wake);

/// Redraws the prompt if it is on screen. Safe from any thread.
void refresh_live_prompt();
/// Prints what was put off while a prompt was on screen.
void flush_deferred_notices();

}  // namespace qorvane::ui
