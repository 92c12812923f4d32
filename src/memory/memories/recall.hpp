#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "memory/memories/store.hpp"

/// The memories that a prompt carries. It carries summaries only, never a body.
namespace qorvane::memory {

/// The most important memories of each type, whatever the task.
std::string get_memory_context();

struct RecallOptions {
  size_t k = 5;
  Json session;             ///< the sign-in record; null: the saved one
  bool local_only = false;  ///< ranks by words, without asking the gateway
  size_t budget_chars = 0;  ///< above 0: a block goes beyond `k` lines while it stays within this size
};
/// Best first. Ranked by the gateway where that can be reached, else by words and past use.
std::vector<MemoryHit> recall(std::string_view query, const RecallOptions& options = {});
/// One line for each hit, or nothing. A memory shown counts as used, once for each query.
std::string relevant_block(std::string_view query, const RecallOptions& options = {});

}  // namespace qorvane::memory
