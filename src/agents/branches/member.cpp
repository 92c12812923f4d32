/*
 * Judges how a branch member is doing. Sighting::of reads the agent, partly under the registry
 * lock, Member::observe turns that reading into movements of the stall clock, and Member::take_due
 * compares the clock with the limit. The caller must guard the Member, as its methods take no lock
 * for it.
 */
#include "agents/branches/member.hpp"

#include "agents/contract/contract.hpp"
#include "base/enum_names.hpp"
#include "base/utf8.hpp"
#include "runtime/agents.hpp"
#include "runtime/approval_waits.hpp"
#include "runtime/registry_lock.hpp"

namespace qorvane::agents {
namespace {

using runtime::AgentStatus;

constexpr Seconds wrap_up_lead = 100s;
/// The longest stretch in the queue that does not count as silence.
constexpr Seconds queue_hold_limit = 600s;

// A failed contract counts as rejected even when the agent ended with an error status, so it is
// tested before the general case. An aborted agent skips that test and stays aborted.
Settlement settlement_of(const runtime::AgentInfo& agent, AgentStatus status, const std::string& partial) {
  if (status != AgentStatus::aborted && (agent.stage == stage::rejected || agent.verification["ok"] == false)) {
    const std::string gaps = first_chars(join(agent.verification["gaps"].strings(), "; "), 400);
    return {MemberOutcome::rejected, or_default(gaps, "contract not satisfied"), partial};
  }
  if (status != AgentStatus::done) return {MemberOutcome::aborted, or_default(agent.error, to_string(status)), partial};
  return {MemberOutcome::verified, agent.contract.truthy() ? "contract satisfied" : "returned"};
}

void note_progress(Member& member, TimePoint at = Clock::now()) {
  member.last_progress_at = at;
  member.nudged = false;
}

void observe_state(Member& member, const Json& state) {
  for (const char* key : {"terminalHistory", "_pending_history"}) {
    for (const Json& row : state[key].items()) {
      // A call may stand in both histories and is read again on later passes; only its first sight
      // counts as progress.
      if (!row["call_id"].truthy() || !member.seen_calls.insert(row["call_id"].text()).second) continue;
      member.tool = row["tool"].str_or("?");
      member.argument = trim(row["command"].text());
      note_progress(member);
    }
  }
  if (const Json& call = state["_active_tool"]; call.is_object()) {
    member.tool = call["name"].text();
    member.argument = call["arg"].text();
    // A running call counts only at its start.
    const TimePoint started = Clock::now() - Seconds(unix_time() - call["started"].as_double());
    // The start is worked out anew on each pass from two clocks, so it can waver a little; the
    // margin keeps that from passing for a new call.
    if (started > member.last_progress_at + 1ms) note_progress(member, started);
  }
  if (const auto reply = trim_view(state["lastReply"].str()); !reply.empty() && reply != member.last_reply_seen) {
    member.last_reply_seen = reply;
    note_progress(member);
  }
}

}  // namespace

std::string_view to_string(MemberOutcome outcome) {
  constexpr EnumNames<MemberOutcome, 4> names{{"running", "verified", "rejected", "aborted"}};
  return names.name(outcome);
}

Sighting Sighting::of(const std::string& agent_id) {
  const auto agent = runtime::get_agent(agent_id);
  if (!agent) return {.end = Settlement{MemberOutcome::aborted, "agent disappeared"}};
  Sighting sighting{.token = subtree_progress_token(agent_id), .blocked = runtime::is_awaiting_approval(agent_id)};
  const auto lock = runtime::lock_registry();
  sighting.state = agent->state;
  sighting.queued = agent->status == AgentStatus::queued;
  sighting.blocked |= agent->stage == stage::waiting_parent;
  sighting.partial = first_chars(latest_reply(*agent, {"(interrupted)", "(no reply)"}), 1200);
  if (const auto status = end_status(*agent)) sighting.end = settlement_of(*agent, *status, sighting.partial);
  return sighting;
}

Json Member::ledger_row() const {
  Json row = Json::object({{"agent_id", agent_id},
                           {"outcome", to_string(settlement.outcome)},
                           {"detail", settlement.detail},
                           {"elapsed_seconds", round_to(elapsed().count(), 1)},
                           {"tool_calls", tool_calls()}});
  if (!settlement.partial.empty()) row.set("partial", settlement.partial);
  return row;
}

void Member::observe(const Sighting& sighting) {
  if (!sighting.state) return;
  sighting.state->read([&](const Json& state) { observe_state(*this, state); });
  // Moves along while the agent is not queued, so it marks where the present wait began.
  if (!sighting.queued) queued_since = Clock::now();
  // After 600 seconds in the queue the clock runs again: with a stall limit of 300, a member
  // without other progress is cut off about 900 seconds into the wait.
  const bool held = sighting.blocked || (sighting.queued && elapsed_since(queued_since) < queue_hold_limit);
  if (held || (subtree_token && subtree_token != sighting.token)) note_progress(*this);
  subtree_token = sighting.token;
}

// With a limit of 300, the warning falls due at 200 seconds of silence and the cut-off at 300. A
// positive limit of 100 or less warns at the first look, and zero turns both off.
Member::Due Member::take_due(Seconds stall_limit) {
  const Seconds left = stall_limit - elapsed_since(last_progress_at);
  if (stall_limit <= 0s || left > wrap_up_lead) return Due::nothing;
  if (left <= 0s) return Due::cut_off;
  return std::exchange(nudged, true) ? Due::nothing : Due::warning;
}

}  // namespace qorvane::agents
