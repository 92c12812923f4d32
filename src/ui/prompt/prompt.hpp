#pragma once

#include <functional>
#include <string>

#include "base/files.hpp"
#include "ui/plain_input.hpp"

/// The prompt of the interactive loop: one line editor, which lives as long as the process.
namespace qorvane::ui {

/// Reads one line, trimmed and with its pastes expanded. It is empty after Ctrl+C and when the terminal was busy, and
/// "/exit" after Ctrl+D. Setting `wake` cancels the read, and the next one opens with what was typed. Main thread only.
PlainLine read_prompt(const Path& directory, const Event& wake);

/// Runs `work` on the prompt's thread once its first frame is on the screen, before it waits for a key. Work given
/// before the first prompt, and only what that frame does not show. Main thread only.
void after_first_frame(std::function<void()> work);

/// Redraws the prompt if it is on screen. Safe from any thread.
void refresh_live_prompt();
/// Prints what was put off while a prompt was on screen.
void flush_deferred_notices();

}  // namespace qorvane::ui
