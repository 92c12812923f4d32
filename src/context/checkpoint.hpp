#pragma once

#include "context/background.hpp"
#include "context/compaction.hpp"

/// What a turn does about the size of its thread before each request.
namespace qorvane::context {

Owner compaction_owner(const runtime::AgentState& state);

enum class CheckpointKind {
  step,    ///< acts as the thread's size calls for
  forced,  ///< compacts whatever the size
  finish,  ///< only takes a summary that is ready
};

/// Applies a summary prepared in the background, waits for one, compacts in the foreground or starts
/// a job. False when a job had to be out of the way and would not end.
[[nodiscard]] bool coordinate_compaction(Thread& thread, Coordinator& coordinator, const CompactionScope& scope,
                                         CheckpointKind kind);

}  // namespace qorvane::context
