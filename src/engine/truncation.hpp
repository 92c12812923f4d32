#pragma once

#include "engine/turn.hpp"

namespace qorvane::engine {

/// Makes room after a reply that was cut off and tells the model how to go on; a whole reply lifts
/// those measures again. Ends the turn at the third cut-off in a row that delivered no call.
Stop recover_from_truncation(Turn& turn, Step& step);

}  // namespace qorvane::engine
