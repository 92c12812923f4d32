#pragma once

#include <functional>

#include "base/scope.hpp"

/// Taking the screen back from the status row of a running tool call.
namespace qorvane::runtime {

/// Call it before a prompt, or before a command gets the real terminal. Nothing resumes the row:
/// whoever draws next owns the screen.
void pause_activity_status();

/// Makes `pause` the way to blank the active row until the scope ends. Scopes nest.
ScopeExit set_active_activity(std::function<void()> pause);

}  // namespace qorvane::runtime
