#pragma once

#include <string>
#include <vector>

#include "sessions/saved_session.hpp"

namespace qorvane::sessions {

struct TreeRow {
  SavedSession record;
  std::string prefix;  ///< the lines of the tree, drawn before it
  std::string branch_name;
  /// Whether it stands for its whole session, and not for the point at which that was forked.
  bool session_node = true;
};

/// One row for each session, showing its newest record, with its forks below it. Siblings are ordered by
/// the newest record in their subtrees. `choices` come newest first.
std::vector<TreeRow> build_fork_tree_rows(const std::vector<SavedSession>& choices);

}  // namespace qorvane::sessions
