#pragma once

#include "base/files.hpp"
#include "engine/system_prompt.hpp"
#include "engine/turn_result.hpp"

/// A turn's dealings with memories and skills. No failure of theirs reaches the turn.
namespace qorvane::engine {

/// The notes, memories and skills of one step's request.
PromptParts knowledge_parts(const Turn& turn);
/// Marks what cites the file as stale, for the next idle pass to review.
void note_changed_source(const Turn& turn, const Path& file);
/// Counts the turn for the learned skills that it had loaded, and starts the memory work that is due.
void learn_from_turn(const Turn& turn, const TurnResult& result);

}  // namespace qorvane::engine
