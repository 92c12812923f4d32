#pragma once

#include <optional>
#include <string_view>

#include "base/event.hpp"
#include "context/compaction.hpp"

/// Decides when memories are formed from a conversation, and from which part of it. The work runs in
/// the background on copies, and its failures reach nobody. Only a process that is about to end waits for it.
namespace qorvane::context {

/// After a clean top-level turn: mines the messages added since the last pass, and reviews stale
/// memories. Rate-limited by turns and by time, one pass at a time. When a pass was started, the
/// answer is set once it has ended.
std::optional<Event> consolidate_memories_when_idle(const CompactionScope& scope);
/// The observer of compactions. The thread has been renumbered, so the idle pass starts over too.
void consolidate_memories_on_compact(const CompactionScope& scope, const Thread& thread);
void consolidate_memories_on_complete(const CompactionScope& scope, std::string_view task, std::string_view reply);

/// The idle pass moves its mark past what it mines when it starts; once it has ended without an answer, this
/// moves the mark back, so that those messages are mined again. Done at the next idle pass, and by a run that
/// saves its state on its way out.
void settle_idle_mark(runtime::AgentState& state);

/// The passes that this process started and that have not ended.
size_t memory_passes_under_way();
/// Whether they all ended before the time ran out or `cancel` was set.
bool wait_for_memory_passes(Seconds limit, const Event& cancel);

}  // namespace qorvane::context
