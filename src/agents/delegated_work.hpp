#pragma once

#include <memory>

#include "engine/seams.hpp"

namespace qorvane::agents {

/// Shows a turn its open branches at every step. A turn that runs as no agent has no next turn in
/// which to hear from its children, so it does not end before them: they finish when it succeeds,
/// and are stopped otherwise.
std::unique_ptr<engine::TurnObserver> watch_delegated_work(engine::Turn& turn);

}  // namespace qorvane::agents
