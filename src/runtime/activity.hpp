#pragma once

#include <functional>

#include "base/clock.hpp"
#include "base/scope.hpp"

/// What the rest of the program needs of a running turn's status rows.
namespace qorvane::runtime {

/// Call it before a prompt, or before a command gets the real terminal. Nothing resumes the row:
/// whoever draws next owns the screen.
void pause_activity_status();

/// Makes `pause` the way to blank the active row until the scope ends. Scopes nest.
ScopeExit set_active_activity(std::function<void()> pause);

/// How long the latest model request took, for the status bar.
Seconds last_thinking_time();
void set_last_thinking_time(Seconds elapsed);

}  // namespace qorvane::runtime
