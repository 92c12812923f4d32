#pragma once

#include <optional>
#include <set>
#include <string>

#include "base/locked.hpp"
#include "work/modes.hpp"

/// What the user has approved for the rest of this run, and the mode switch that changes it.
namespace qorvane::work {

struct SessionApprovals {
  bool all_commands = false;
  bool all_writes = false;
  std::set<std::string> approved_commands;
  std::set<std::string> approved_write_paths;
  /// The prompt marks approvals with a star, and explains it once.
  enum class Star { unseen, drawn, explained } star = Star::unseen;

  bool any() const { return all_commands || all_writes || !approved_commands.empty() || !approved_write_paths.empty(); }
};
Locked<SessionApprovals>& session_approvals();

/// The posture named on the command line, which wins over every mode's.
void set_startup_auto_approve(std::optional<modes::AutoApprove> posture);
/// Sets the two flags from that posture, else from the active mode's.
void sync_session_approval_from_mode();

/// Switches to a mode, to "plan", or to "act-always", which approves all writes and commands.
Outcome apply_mode_choice(std::string_view target);
/// The choice that is in force.
std::string current_mode_choice();

}  // namespace qorvane::work
