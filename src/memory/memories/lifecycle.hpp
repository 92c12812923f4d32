#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "memory/memories/entry.hpp"

/// What becomes of a memory after it is written. Nothing here edits a body or deletes one.
/// The message of a success is the file's path.
namespace qorvane::memory {

Outcome mark_stale(std::string_view name, std::string_view reason);
/// With a value, `evidence` replaces the old one.
Outcome clear_stale(std::string_view name, const std::optional<Evidence>& evidence = {});
Outcome supersede_memory(std::string_view name, std::string_view successor);
/// Supersedes it without a successor.
Outcome retire_memory(std::string_view name, std::string_view reason);
/// A free name for the next revision, which the store accepts: "notes-2", then "notes-3".
std::string successor_name(std::string_view name);
std::vector<MemoryEntry> list_stale();

/// Moves it out of the live set. It can still be read by name.
Outcome archive_memory(std::string_view name, std::string_view reason);
size_t archived_count();

/// How many live memories may be visible: `QORVANE_MEMORY_BUDGET`, else 150.
int64_t memory_budget();
/// What a memory has earned by importance and by recent and frequent use; lower is weaker.
double eviction_score(const MemoryEntry& entry, double now);

struct BudgetPass {
  int64_t limit = memory_budget();
  bool dry_run = false;
};
/// Archives the weakest memories beyond the limit and returns them. Personal ones always stay.
std::vector<MemoryEntry> enforce_budget(const BudgetPass& pass = {});

}  // namespace qorvane::memory
