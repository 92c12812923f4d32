#pragma once

#include <memory>

#include "engine/seams.hpp"

namespace qorvane::agents::supervision {

/// Intent alignment and the progress critic for one turn. Null for a turn without a message thread,
/// where they would have nothing to read and nowhere to speak.
std::unique_ptr<engine::TurnObserver> watch_turn(engine::Turn& turn);

}  // namespace qorvane::agents::supervision
