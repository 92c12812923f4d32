/*
 * Supervises groups of child agents from opening to closing. open_branch registers a branch and
 * starts a background loop that calls supervise until `closed` is set. A pass settles the members
 * that have ended, warns or cuts off silent ones, and then checks the limits of the branch itself.
 * Closing, draining and interrupting all lead to finish, where one caller does the work and the
 * others wait. A branch's state lock may be taken while the registry lock is held, but not the
 * other way round.
 */
#include "agents/branches/branch.hpp"

#include "base/data.hpp"
#include "base/enum_names.hpp"
#include "base/hash.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "runtime/agents.hpp"
#include "runtime/inbox.hpp"
#include "runtime/journal.hpp"
#include "runtime/scheduler.hpp"

namespace qorvane::agents {
namespace {

constexpr Seconds supervisor_tick = 250ms;
constexpr Seconds seal_timeout = 120s;
constexpr size_t closed_branches_kept = 50;

constexpr EnumNames<BranchKind, 2> kinds{{"single", "parallel"}};
constexpr EnumNames<BranchStatus, 3> statuses{{"open", "draining", "closed"}};

/// In the order of opening.
Locked<std::vector<BranchPtr>> registry;

int64_t whole(Seconds time) { return static_cast<int64_t>(time.count()); }

// The id must be that of a member, since the search result is dereferenced unchecked. Hold the
// state lock as long as the reference is in use, because add_member can move the vector's
// elements.
Member& member_of(std::vector<Member>& members, const std::string& agent_id) {
  return *std::ranges::find(members, agent_id, &Member::agent_id);
}

// Sorts the closed branches newest first and drops those from index 50 on: of 53, the three that
// closed earliest go. Open and draining ones are not counted.
void forget_closed() {
  const auto all = registry.lock();
  std::vector<BranchPtr> closed;
  std::ranges::copy_if(*all, std::back_inserter(closed), [](const BranchPtr& each) { return each->closed.is_set(); });
  std::ranges::sort(closed, std::greater(), &Branch::closed_at);
  for (size_t i = closed_branches_kept; i < closed.size(); ++i) std::erase(*all, closed[i]);
}

std::string summary_line(const Member& member) {
  if (member.settled()) {
    return fmt::format("  {}: {} — {}", member.agent_id, to_string(member.settlement.outcome),
                       first_chars(member.settlement.detail, 80));
  }
  return fmt::format(
      "  {}: running {}s, {} tools{}", member.agent_id, whole(member.elapsed()), member.tool_calls(),
      member.tool.empty() ? "" : fmt::format(", on {} {}", member.tool, first_chars(member.argument, 60)));
}

}  // namespace

Branch::Branch(std::string owner, BranchKind kind, const BranchBudget& budget)
    : id("b-" + random_hex(10)), owner_agent_id(std::move(owner)), kind(kind), budget(budget) {}

Outcome Branch::add_member(const std::string& agent_id, const std::string& goal) {
  const auto state = state_.lock();
  // The check and the insertion share one lock, so a member cannot slip in after the branch was
  // sealed or began to drain.
  if (state->sealed || state->status != BranchStatus::open)
    return Outcome::failure("Cannot add a member to a sealed or closed branch.");
  state->members.push_back({.agent_id = agent_id, .goal = goal});
  return Outcome::success();
}

// Gives ids rather than references, so that callers can go through them without the lock, which
// settle takes again for each.
Strings Branch::open_members() const {
  Strings ids;
  const auto state = state_.lock();
  for (const Member& member : state->members) {
    if (!member.settled()) ids.push_back(member.agent_id);
  }
  return ids;
}

void Branch::supervise() {
  if (status() != BranchStatus::open) return;
  // Read before the members: once this is true nobody can join, so an empty list further down is
  // final.
  const bool sealed = state_.lock()->sealed;
  for (const std::string& agent_id : open_members()) poll_member(agent_id);

  // The limits come after the polling, so a member seen to have ended by itself is settled with
  // its own outcome before a limit stops the rest.
  const Seconds age = elapsed_since(opened_at);
  if (sealed && open_members().empty()) return close("all members settled");
  if (!sealed && age > seal_timeout) return close("opener never sealed the branch");
  if (budget.wall_clock_max > 0s && age >= budget.wall_clock_max)
    return drain(fmt::format("branch budget of {}s reached", whole(budget.wall_clock_max)));
  if (budget.token_max > 0 && tokens_reported_ >= budget.token_max) return drain("reported token budget reached");
  if (!runtime::get_agent(owner_agent_id)) drain("the agent that opened this branch is gone");
}

void Branch::poll_member(const std::string& agent_id) {
  // The sighting takes the runtime's registry lock, so it is made before the state lock.
  const Sighting sighting = Sighting::of(agent_id);
  if (sighting.end) {
    settle(agent_id, sighting, *sighting.end);
    return;
  }
  // Decided under the lock but acted on after it, because cut_off takes the state lock itself.
  const Member::Due due = [&] {
    const auto state = state_.lock();
    Member& member = member_of(state->members, agent_id);
    member.observe(sighting);
    return member.take_due(budget.stall);
  }();
  if (due == Member::Due::warning) {
    runtime::send_to_agent(agent_id, Json::object({{"from", "branch"},
                                                   {"kind", "budget_warning"},
                                                   {"text", data_prompt("prompts/agents/wrap_up.md")}}));
  } else if (due == Member::Due::cut_off) {
    cut_off(agent_id, fmt::format("no observable progress for {}s", whole(budget.stall)));
  }
}

void Branch::cut_off(const std::string& agent_id, const std::string& reason) {
  // Settled first: the abort takes the last words away, and would be recorded without its reason.
  const Sighting sighting = Sighting::of(agent_id);
  const Settlement stopped{MemberOutcome::aborted, reason, sighting.partial};
  // An agent that ended in the meantime keeps its own ending and is not aborted. When another
  // thread settled the member first, settle returns false and that thread's reason stands.
  if (settle(agent_id, sighting, sighting.end.value_or(stopped)) && !sighting.end) runtime::abort_agent(agent_id);
}

// Returns true only for the call that settles the member; later ones change nothing.
bool Branch::settle(const std::string& agent_id, const Sighting& sighting, const Settlement& settlement) {
  const auto state = state_.lock();
  Member& member = member_of(state->members, agent_id);
  if (member.settled()) return false;
  member.observe(sighting);
  member.settlement = settlement;
  member.settled_at = Clock::now();
  record("member_settled", Json::object({{"agent_id", agent_id},
                                         {"outcome", to_string(settlement.outcome)},
                                         {"detail", first_chars(settlement.detail, 300)},
                                         {"elapsed", round_to(member.elapsed().count(), 1)},
                                         {"tool_calls", member.tool_calls()}}));
  return true;
}

void Branch::close(const std::string& reason) { finish("branch closed: " + reason, reason); }

void Branch::drain(const std::string& reason) { finish(reason, reason); }

void Branch::interrupt() {
  // Set before draining, so that whoever wakes on `closed` already sees it.
  state_.lock()->interrupted = true;
  drain("interrupted");
}

// The step from open to draining picks the one caller that does the work. Any other blocks until
// `closed` is set, so it too returns only when the branch is over.
void Branch::finish(const std::string& member_reason, const std::string& reason) {
  const bool first = [&] {
    const auto state = state_.lock();
    if (state->status != BranchStatus::open) return false;
    // From here on add_member refuses, so the open members listed below are all there will be.
    state->status = BranchStatus::draining;
    return true;
  }();
  if (!first) return closed.wait();

  // Also runs when something below throws; otherwise the waiting callers would hang.
  ScopeExit announce([&] { closed.set(); });
  for (const std::string& agent_id : open_members()) cut_off(agent_id, member_reason);
  // All members are settled by the time they are counted, so "running" needs no entry. Two
  // verified and one aborted give 2, 0 and 1.
  Json outcomes = Json::object({{"verified", 0}, {"rejected", 0}, {"aborted", 0}});
  for (const Member& member : members()) {
    Json& count = outcomes.slot(to_string(member.settlement.outcome));
    count = count.as_int() + 1;
  }
  record("branch_closed",
         Json::object(
             {{"reason", reason}, {"elapsed", round_to(elapsed_since(opened_at).count(), 1)}, {"outcomes", outcomes}}));
  {
    const auto state = state_.lock();
    state->status = BranchStatus::closed;
    state->closed_at = Clock::now();
  }
  // Announced after the state says closed, so that a woken caller reads the final status, and
  // before forget_closed, which picks branches by this event.
  announce.run();
  forget_closed();
}

void Branch::record(std::string_view event, const Json& fields) const {
  runtime::journal::append(event, Json::object({{"branch_id", id}, {"owner", owner_agent_id}}).merge(fields));
}

// The elapsed time stops growing once the branch has closed. Each accessor locks on its own, so
// the fields may stem from slightly different moments.
Json Branch::status_report() const {
  Json ledger = Json::array();
  for (const Member& member : members()) ledger.push_back(member.ledger_row());
  return Json::object({{"branch_id", id},
                       {"kind", kinds.name(kind)},
                       {"reported_tokens", tokens_reported_.load()},
                       {"token_stop_threshold", budget.token_max},
                       {"status", statuses.name(status())},
                       {"elapsed_seconds", round_to((closed_at().value_or(Clock::now()) - opened_at).count(), 1)},
                       {"open_members", open_members()},
                       {"members", ledger}});
}

std::string Branch::summary() const {
  const std::vector<Member> all = members();
  Strings lines{fmt::format("{} ({}, {}s): {} running / {} total", id, kinds.name(kind),
                            whole(elapsed_since(opened_at)), std::ranges::count(all, false, &Member::settled),
                            all.size())};
  for (const Member& member : all) lines.push_back(summary_line(member));
  return join(lines, "\n");
}

BranchPtr open_branch(const std::string& owner, BranchKind kind,
                      const std::vector<std::pair<std::string, std::string>>& members, const BranchBudget& budget) {
  // No other thread knows the branch until it is registered, and its opening is journalled before
  // the supervisor can record anything. Without members it stays unsealed, and the opener has 120
  // seconds to call seal.
  const auto branch = std::make_shared<Branch>(owner, kind, budget);
  for (const auto& [agent_id, goal] : members) branch->add_member(agent_id, goal);
  if (!members.empty()) branch->seal();
  branch->record("branch_opened", Json::object({{"members", members.size()}, {"kind", kinds.name(kind)}}));
  registry.lock()->push_back(branch);
  // The lambda shares ownership, so the branch stays alive until the loop ends, even if the
  // registry has dropped it.
  run_in_background("branch-" + branch->id, [branch] {
    while (!branch->closed.wait_for(supervisor_tick)) best_effort("supervise a branch", [&] { branch->supervise(); });
  });
  return branch;
}

BranchPtr get_branch(const std::string& id) {
  const auto all = registry.lock();
  const auto found = std::ranges::find(*all, id, &Branch::id);
  return found == all->end() ? nullptr : *found;
}

std::vector<BranchPtr> branches_for(const std::string& owner) {
  // Works on a copy, because supervise may close a branch, and forget_closed then takes the
  // registry lock.
  std::vector<BranchPtr> owned = registry.get();
  std::erase_if(owned, [&](const BranchPtr& branch) { return branch->owner_agent_id != owner; });
  // The owner may have a member's report already, and must not be told that it still runs.
  for (const BranchPtr& branch : owned) branch->supervise();
  return owned;
}

std::vector<BranchPtr> open_branches(const std::string& owner) {
  std::vector<BranchPtr> owned = branches_for(owner);
  std::erase_if(owned, [](const BranchPtr& branch) { return branch->status() != BranchStatus::open; });
  return owned;
}

std::string summarize_open(const std::string& owner) {
  Strings summaries;
  for (const BranchPtr& branch : open_branches(owner)) summaries.push_back(branch->summary());
  return join(summaries, "\n");
}

// Adds to the counts only; the next supervise compares them with the budget. Ids no longer in the
// registry are skipped.
void record_usage(const std::set<std::string>& branch_ids, int64_t tokens) {
  for (const std::string& id : branch_ids) {
    if (const BranchPtr branch = get_branch(id)) branch->add_tokens(tokens);
  }
}

}  // namespace qorvane::agents
