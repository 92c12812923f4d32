/*
 * Judges whether an agent still makes progress by comparing snapshots of its status, call counts
 * and reply size, and blocks callers until its work ends. In wait_for_agent each round asks
 * end_status for an outcome, then the deadline or a StallClock whether to give up, and then sleeps
 * in pause_watching. StallClock keeps the last snapshot of the whole subtree, so it sees changes
 * only by being polled. The remaining functions mark an agent as waiting while it blocks and
 * recover what it has said.
 */
#include "agents/children/progress.hpp"

#include "engine/help_requests.hpp"
#include "engine/turn_result.hpp"
#include "runtime/agents.hpp"
#include "runtime/approval_waits.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/scheduler.hpp"

namespace qorvane::agents {
namespace {

using runtime::AgentPtr;
using runtime::AgentStatus;
using runtime::guarded;

/// The longest stretch in the queue that does not count as silence.
constexpr Seconds queue_hold_limit = 1800s;

ProgressToken agent_progress_token(const AgentPtr& agent) {
  if (!agent) return {};
  const AgentStatus status = guarded(agent->status);
  return guarded(agent->state)->read([&](const Json& state) {
    return ProgressToken{status, state["terminalHistory"].size(), state["_pending_history"].size(),
                         state["_active_tool"]["started"].as_double(), state["lastReply"].str().size()};
  });
}

}  // namespace

// The agent must not be null. `agent_` is declared before `token_` and so is set first; the
// parameter has been moved from by then.
StallClock::StallClock(AgentPtr agent) : agent_(std::move(agent)), token_(subtree_progress_token(agent_->id)) {}

bool StallClock::has_run_out() {
  const bool queued = guarded(agent_->status) == AgentStatus::queued;
  // Moves along while the agent is not queued, so that it marks the start of the present stretch
  // in the queue.
  if (!queued) queued_since_ = Clock::now();
  // After 1800 s in the queue the hold ends and `last_progress_` stops moving, so an agent whose
  // subtree never changes runs out at about 2100 s.
  const bool held =
      queued ? elapsed_since(queued_since_) < queue_hold_limit : runtime::is_awaiting_approval(agent_->id);
  const SubtreeToken earlier = std::exchange(token_, subtree_progress_token(agent_->id));
  if (held || earlier != token_) last_progress_ = Clock::now();
  return elapsed_since(last_progress_) >= agent_stall_limit;
}

SubtreeToken subtree_progress_token(const std::string& agent_id) {
  SubtreeToken token{agent_progress_token(runtime::get_agent(agent_id))};
  // Tokens are compared by position and number, so a new descendant counts as progress too.
  for (const std::string& id : runtime::agent_descendants(agent_id))
    token.push_back(agent_progress_token(runtime::get_agent(id)));
  return token;
}

std::optional<AgentStatus> end_status(const runtime::AgentInfo& agent) {
  const auto lock = runtime::lock_registry();
  if (runtime::is_finished(agent.status)) return agent.status;
  // An idle agent with no assignment behind it has not ended: it has never begun.
  if (agent.status != AgentStatus::idle || agent.active_assignment || agent.assignment_history.empty())
    return std::nullopt;
  return agent.assignment_history.back().status == "completed" ? AgentStatus::done : AgentStatus::aborted;
}

bool has_work(const runtime::AgentInfo& agent) {
  const auto lock = runtime::lock_registry();
  return !runtime::is_employee(agent.role) || agent.active_assignment || runtime::is_working(agent.status);
}

AgentPtr wait_for_agent(const std::string& id, const WaitOptions& options) {
  AgentPtr agent = runtime::get_agent(id);
  if (!agent) return nullptr;
  const Deadline deadline(options.timeout);
  StallClock silence(agent);
  while (!options.cancel.is_set()) {
    // Tested before the limits, so an agent that has already ended is returned even with a timeout
    // of zero. A `cancel` already set still gives null.
    if (end_status(*agent)) return agent;
    if (options.timeout ? deadline.expired() : silence.has_run_out()) break;
    pause_watching({id}, options.cancel);
  }
  return nullptr;
}

void let_stopped_children_end(const runtime::AgentInfo& agent) {
  // One allowance for all children together: if the first takes 7 s, the others share the
  // remaining 3 s.
  const Deadline patience(10s);
  for (const std::string& id : guarded(agent.child_ids)) {
    const AgentPtr child = runtime::get_agent(id);
    if (!child || !child->abort_event.is_set()) continue;
    if (const auto ended = guarded(child->thread)) ended->wait_for(patience.remaining());
  }
}

void pause_watching(const Strings& agent_ids, const Event& cancel, Seconds tick) {
  std::vector<Event> wakers{cancel};
  for (const std::string& id : agent_ids) {
    const AgentPtr agent = runtime::get_agent(id);
    const auto ended = agent ? guarded(agent->thread) : std::nullopt;
    // A thread that has already ended would wake the wait at once and turn the caller's loop into
    // a busy one.
    if (ended && !ended->is_set()) wakers.push_back(*ended);
  }
  Event::any_of(wakers).wait_for(tick);
}

namespace {

ScopeExit enter_waiting(const std::string& agent_id) {
  const auto lock = runtime::lock_registry();
  const AgentPtr agent = runtime::get_agent(agent_id);
  if (!agent || agent->slot_held || !runtime::is_working(agent->status)) return runtime::waiting_scope(agent_id);
  // The user's own agent runs outside the scheduler.
  return ScopeExit([agent, status = std::exchange(agent->status, AgentStatus::waiting)] {
    const auto relock = runtime::lock_registry();
    // An agent that was aborted or finished during the wait keeps that status.
    if (agent->status == AgentStatus::waiting) agent->status = status;
  });
}

}  // namespace

ScopeExit blocked_on_others(const std::string& agent_id) {
  ScopeExit waiting;
  std::vector<engine::OpenQuestion> questions;
  {
    // Held over both steps, so that no change made under the lock falls between them.
    // enter_waiting takes it again, so it must be re-entrant; the answers go out after its
    // release.
    const auto lock = runtime::lock_registry();
    waiting = enter_waiting(agent_id);
    questions = engine::take_open_questions(agent_id);
  }
  // A child that asked before this wait began would otherwise wait out its whole time for an answer.
  engine::answer_as_blocked(agent_id, questions);
  return waiting;
}

std::string latest_reply(const runtime::AgentInfo& agent, std::initializer_list<std::string_view> placeholders) {
  // From the live state to the final result; the first text that is neither blank nor just a
  // placeholder wins.
  for (const auto& text : {guarded(agent.state)->text("lastReply"), guarded(agent.last_reply), guarded(agent.result)}) {
    if (!is_blank(text) && !is_one_of(trim_view(text), placeholders)) return trim(text);
  }
  return {};
}

std::string rescue_partial_reply(const std::string& agent_id) {
  const AgentPtr agent = runtime::get_agent(agent_id);
  if (!agent) return {};
  return or_default(latest_reply(*agent), engine::harvest_agent_reply(nullptr, *guarded(agent->chat_history)));
}

}  // namespace qorvane::agents
