#pragma once

#include <vector>

#include "base/text.hpp"
#include "memory/memories/entry.hpp"

/// How often each memory was really used: read by the model, or shown to it by recall.
namespace qorvane::memory {

enum class UseKind { read, recall };

/// Counts one use of each, also against other processes. Never throws.
void touch(const Strings& names, UseKind kind = UseKind::read);
/// Fills in `uses` and `last_used`.
void add_usage(std::vector<MemoryEntry>& entries);

}  // namespace qorvane::memory
