#pragma once

#include <memory>

#include "engine/seams.hpp"

namespace qorvane::engine {

/// Feeds the opt-in signal logs from a turn that has just been admitted, and hands the turn the note
/// that says how the user's message corrects the previous answer. Never throws.
std::unique_ptr<TurnObserver> record_signals(const Turn& turn);

}  // namespace qorvane::engine
