#pragma once

#include "engine/turn.hpp"

namespace qorvane::engine {

/// Readies the state and the thread, tells extensions, the journal and the observers that the turn
/// has begun, and returns its loop limit. `nesting` counts the turns open on this thread.
int admit(Turn& turn, const TurnOptions& options, int nesting);

}  // namespace qorvane::engine
