#pragma once

#include <memory>

#include "agents/branches/branch.hpp"
#include "tui/live.hpp"

namespace qorvane::agents {

/// A heading and one row for each member of the branch.
tui::Block parallel_frame(const Branch& branch, int console_width);

/// Keeps a branch's frame on the screen for as long as it lives, and leaves the last one behind.
/// The turn's status row lies hidden beneath it meanwhile.
/// There is room for one: while another is shown, or off a terminal, it draws nothing.
class ParallelBlock {
 public:
  ParallelBlock(BranchPtr branch, tui::Console& console);
  ParallelBlock(const ParallelBlock&) = delete;
  ParallelBlock& operator=(const ParallelBlock&) = delete;
  ~ParallelBlock();

  void update();

 private:
  const BranchPtr branch_;
  tui::Console& console_;
  /// Made on the waiting thread, so that the drawing one needs no lock of the agents.
  Locked<tui::Block> frame_;
  std::shared_ptr<tui::Live> live_;
};

bool parallel_block_is_live();
/// Takes the block off the screen until the scope ends, for a question to the user.
ScopeExit pause_all_parallel_live_displays();
void stop_all_parallel_live_displays();

}  // namespace qorvane::agents
