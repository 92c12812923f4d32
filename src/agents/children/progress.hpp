#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/scope.hpp"
#include "runtime/agent_info.hpp"

/// Telling a working agent from a wedged one, and waiting for it without ending honest slow work.
namespace qorvane::agents {

/// The silence after which an agent is given up.
inline constexpr Seconds agent_stall_limit = 300s;

/// Changes with any sign of life, and is cheap to take. For comparing only.
struct ProgressToken {
  runtime::AgentStatus status = runtime::AgentStatus::idle;
  size_t finished_calls = 0;
  size_t pending_calls = 0;
  double call_started = 0;
  size_t reply_size = 0;

  bool operator==(const ProgressToken&) const = default;
};
using SubtreeToken = std::vector<ProgressToken>;

/// The tokens of the agent and of all below it.
SubtreeToken subtree_progress_token(const std::string& agent_id);

/// Silence of an agent and all below it. Time spent queued (up to half an hour) or behind an approval is
/// no silence.
class StallClock {
 public:
  explicit StallClock(runtime::AgentPtr agent);
  /// Looks for signs of life; true when there has been none for too long.
  bool has_run_out();

 private:
  const runtime::AgentPtr agent_;
  SubtreeToken token_;
  TimePoint queued_since_ = Clock::now();
  TimePoint last_progress_ = Clock::now();
};

/// How the agent's work ended: done, error or aborted. No value while it has work, or has never had any.
/// An employee, which goes idle after an assignment, counts by its last one.
std::optional<runtime::AgentStatus> end_status(const runtime::AgentInfo& agent);

/// False for an employee without an assignment, of which there is nothing to wait for.
bool has_work(const runtime::AgentInfo& agent);

struct WaitOptions {
  /// A limit on the whole wait. Without one it ends on silence, of which time spent queued or
  /// behind an approval is no part.
  std::optional<Seconds> timeout;
  Event cancel;
};

/// The agent once its work has ended; null when it is unknown, or the wait ended first.
runtime::AgentPtr wait_for_agent(const std::string& id, const WaitOptions& options);

/// Gives the agent's aborted children a few seconds to merge their work and report.
void let_stopped_children_end(const runtime::AgentInfo& agent);

/// One tick of a wait: cut short when one of the agents ends or `cancel` is set.
void pause_watching(const Strings& agent_ids, const Event& cancel, Seconds tick = 100ms);

/// Until the scope ends the agent is "waiting": it holds no slot, and its children know that it
/// cannot answer them.
ScopeExit blocked_on_others(const std::string& agent_id);

/// The latest words on the agent's record, skipping those in `placeholders`.
std::string latest_reply(const runtime::AgentInfo& agent, std::initializer_list<std::string_view> placeholders = {});
/// What the agent has said so far. Take it before an abort, which replaces it.
std::string rescue_partial_reply(const std::string& agent_id);

}  // namespace qorvane::agents
