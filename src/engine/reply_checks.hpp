#pragma once

#include "engine/turn.hpp"

namespace qorvane::engine {

/// Decides whether the step goes on to its tool calls, is tried again or ends the turn; charges the
/// reply's tokens and shows it. A retry is simply the next step, with a note of what went wrong.
Stop check_reply(Turn& turn, Step& step);

}  // namespace qorvane::engine
