#pragma once

#include <string>
#include <vector>

#include "memory/memories/ask_model.hpp"
#include "memory/memories/entry.hpp"

/// Has the model judge stale memories against what their sources say now.
namespace qorvane::memory {

/// After `skipped` and `error` the memory is still stale.
enum class ReviewVerdict { valid, update, invalid, skipped, error };

struct ReviewOutcome {
  std::string name;
  ReviewVerdict verdict = ReviewVerdict::error;
  bool applied = false;
  std::string detail;
};

/// Confirms the memory, writes its successor or retires it; its own text is never changed.
ReviewOutcome review_one(const MemoryEntry& entry, const AskModel& ask);
/// Clears the marks that need no model, then reviews the `limit` memories that have been stale longest.
std::vector<ReviewOutcome> review_stale(const AskModel& ask, size_t limit = 5);

}  // namespace qorvane::memory
