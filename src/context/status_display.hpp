#pragma once

#include <cstdint>
#include <string>

#include "base/scope.hpp"
#include "runtime/loop_deps.hpp"

namespace qorvane::context {

/// The markup shown while compacting. For an automatic compaction it names the trigger and how to raise it.
std::string compaction_status_text(bool automatic, int64_t usable = 0, int64_t window = 0);

/// Shows markup in the host's status area for as long as it lives. A failure to draw is swallowed.
class CompactionStatus {
 public:
  CompactionStatus(const runtime::LoopDeps& deps, std::string text);
  /// Puts a line of progress under the text.
  void update(const std::string& detail);

 private:
  void show(const std::string& whole, const std::string& news);

  const runtime::LoopDeps& deps_;
  std::string text_;
  ScopeExit region_;
};

}  // namespace qorvane::context
