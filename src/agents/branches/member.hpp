#pragma once

#include <optional>
#include <set>
#include <string>

#include "agents/children/progress.hpp"

namespace qorvane::agents {

enum class MemberOutcome { running, verified, rejected, aborted };
std::string_view to_string(MemberOutcome outcome);

struct Settlement {
  MemberOutcome outcome = MemberOutcome::running;
  std::string detail;
  std::string partial;  ///< what an aborted or rejected member had said
};

/// What a supervisor reads of a member's agent at one moment. Taken under no lock of the branch.
struct Sighting {
  static Sighting of(const std::string& agent_id);

  std::optional<Settlement> end;  ///< set once the agent has finished or disappeared
  runtime::StatePtr state;        ///< null when it has disappeared
  SubtreeToken token;
  bool queued = false;
  bool blocked = false;  ///< on its parent's answer or the user's approval
  std::string partial;
};

/// One child in a branch, and all that its supervisor knows of it.
struct Member {
  enum class Due { nothing, warning, cut_off };

  std::string agent_id;
  std::string goal;
  TimePoint started_at = Clock::now();
  TimePoint last_progress_at = started_at;
  TimePoint queued_since = started_at;
  std::optional<TimePoint> settled_at;
  Settlement settlement;
  /// What it is doing.
  std::string tool;
  std::string argument = "starting…";
  std::set<std::string> seen_calls;
  std::string last_reply_seen;
  std::optional<SubtreeToken> subtree_token;
  bool nudged = false;

  bool settled() const { return settled_at.has_value(); }
  size_t tool_calls() const { return seen_calls.size(); }
  Seconds elapsed() const { return settled_at.value_or(Clock::now()) - started_at; }
  Json ledger_row() const;

  /// Moves the stall clock on any sign of life, and holds it while the member cannot work.
  void observe(const Sighting& sighting);
  /// What its silence calls for. The warning is due once in each silence.
  Due take_due(Seconds stall_limit);
};

}  // namespace qorvane::agents
