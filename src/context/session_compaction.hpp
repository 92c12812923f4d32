#pragma once

#include <cstdint>
#include <string>

#include "context/compaction.hpp"

/// Looking at, and compacting, a session's context between turns: what `/compact` does.
namespace qorvane::context {

struct ContextStatus {
  int64_t messages = 0;
  int64_t tokens = 0;
  int64_t window = 0;
  int64_t usable = 0;
  /// The part of the window in use when automatic compaction sets in.
  double auto_at_share = 0;
  bool summary = false;  ///< the thread has been summarised before
  bool auto_enabled = false;
  bool background_enabled = false;
  int64_t background_at = 0;
  int64_t auto_at = 0;
  int64_t target_tokens = 0;
  std::string background_status;
};
ContextStatus session_context_status(const runtime::AgentState& state);

struct CompactResult {
  ContextStatus before;
  bool ok = false;
  bool changed = false;
  std::string error;   ///< when not `ok`
  std::string reason;  ///< why nothing had to change
  int64_t after_tokens = 0;
  int64_t after_messages = 0;
  bool summary_created = false;
};
/// Compacts whatever the thread's size. The scope's state is written only when something changed.
/// The scope's `lang` is taken from the chat history's newest user message.
CompactResult compact_session_context(CompactionScope scope, std::span<const Json> chat_history = {},
                                      const Progress& progress = {});

}  // namespace qorvane::context
