#pragma once

#include <optional>
#include <string_view>

#include "base/event.hpp"
#include "context/compaction.hpp"

/// Decides when memories are formed from a conversation, and from which part of it. The work runs in
/// the background on copies: nobody waits for it, and its failures reach nobody.
namespace qorvane::context {

/// After a clean top-level turn: mines the messages added since the last pass, and reviews stale
/// memories. Rate-limited by turns and by time, one pass at a time. When a pass was started, the
/// answer is set once it has ended.
std::optional<Event> consolidate_memories_when_idle(const CompactionScope& scope);
/// The observer of compactions. The thread has been renumbered, so the idle pass starts over too.
void consolidate_memories_on_compact(const CompactionScope& scope, const Thread& thread);
void consolidate_memories_on_complete(const CompactionScope& scope, std::string_view task, std::string_view reply);

}  // namespace qorvane::context
