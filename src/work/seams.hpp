#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"

/// What this area needs from those above it.
namespace qorvane::work {

/// Any of them may be left empty.
struct Seams {
  struct RecallHit {
    int64_t step = 0;
    std::string label;
    std::string excerpt;
  };
  /// Searches the record of a session's steps, within a budget of characters.
  std::function<std::vector<RecallHit>(const std::string& session_id, const std::string& agent_id,
                                       const std::string& question, int64_t budget)>
      search_steps;
  /// A summary of the delegated work that an agent still has running; empty when there is none.
  std::function<std::string(const std::string& agent_id)> open_branches;
  std::function<void(const std::string& agent_id, const std::string& reason)> drain_branches;
  /// A sub-agent's contract, as it is put to the model.
  std::function<std::string(const Json& contract)> render_contract;
};

/// Filled at start-up, before another thread runs.
inline Seams& seams() {
  static Seams instance;
  return instance;
}

}  // namespace qorvane::work
