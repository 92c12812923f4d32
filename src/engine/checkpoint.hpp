#pragma once

#include "engine/turn.hpp"

namespace qorvane::engine {

/// Before the first step of a top-level turn whose calls can change files, saves the working tree
/// for `/undo`. It waits for that, unless interrupted: a checkpoint taken beside the first write
/// could hold the very change that it is to undo.
void ensure_undo_checkpoint(Turn& turn, const Step& step);

}  // namespace qorvane::engine
