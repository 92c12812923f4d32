#pragma once

#include "engine/turn.hpp"

namespace qorvane::engine {

/// Journals the turn's end, stores its thread and its agent, and makes its result.
TurnResult close_turn(Turn& turn, ExitReason reason, int steps_taken);

}  // namespace qorvane::engine
