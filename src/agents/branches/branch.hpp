#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agents/branches/member.hpp"
#include "base/locked.hpp"

/// Delegated work under supervision, whether or not anybody waits for it. In memory only.
namespace qorvane::agents {

enum class BranchKind { single, parallel };
enum class BranchStatus { open, draining, closed };

/// Zero means no limit of that kind.
struct BranchBudget {
  Seconds wall_clock_max{};
  Seconds stall = agent_stall_limit;
  int64_t token_max = 0;
};

/// The children that one agent started for one purpose. It closes only when each has an outcome.
/// Any thread may call anything, but not while it holds the registry lock.
class Branch {
 public:
  Branch(std::string owner, BranchKind kind, const BranchBudget& budget);

  const std::string id;
  const std::string owner_agent_id;
  const BranchKind kind;
  const BranchBudget budget;
  const TimePoint opened_at = Clock::now();
  /// Set once it is closed.
  const Event closed;

  /// Refused once the branch is sealed or no longer open.
  Outcome add_member(const std::string& agent_id, const std::string& goal);
  /// The opener has added all its members.
  void seal() { state_.lock()->sealed = true; }
  void add_tokens(int64_t tokens) { tokens_reported_ += std::max<int64_t>(0, tokens); }

  /// One pass of the supervisor: settles, warns and cuts off members, and closes the branch when it is due.
  void supervise();
  /// These three stop the members that still run. One that has finished keeps its own outcome.
  void close(const std::string& reason);
  void drain(const std::string& reason);
  void interrupt();

  BranchStatus status() const { return state_.lock()->status; }
  bool interrupted() const { return state_.lock()->interrupted; }
  std::optional<TimePoint> closed_at() const { return state_.lock()->closed_at; }
  /// Copies, in the order of joining.
  std::vector<Member> members() const { return state_.lock()->members; }
  Strings open_members() const;
  Json status_report() const;
  /// A heading and a line for each member, for the owner's model.
  std::string summary() const;

 private:
  friend std::shared_ptr<Branch> open_branch(const std::string&, BranchKind,
                                             const std::vector<std::pair<std::string, std::string>>&,
                                             const BranchBudget&);
  struct State {
    std::vector<Member> members;
    BranchStatus status = BranchStatus::open;
    bool sealed = false;
    bool interrupted = false;
    std::optional<TimePoint> closed_at;
  };

  void poll_member(const std::string& agent_id);
  void cut_off(const std::string& agent_id, const std::string& reason);
  bool settle(const std::string& agent_id, const Sighting& sighting, const Settlement& settlement);
  void finish(const std::string& member_reason, const std::string& reason);
  void record(std::string_view event, const Json& fields) const;

  Locked<State> state_;
  std::atomic<int64_t> tokens_reported_ = 0;
};
using BranchPtr = std::shared_ptr<Branch>;

/// Registers a branch and starts its supervisor. With `members` (id and goal) it is sealed at once.
BranchPtr open_branch(const std::string& owner, BranchKind kind,
                      const std::vector<std::pair<std::string, std::string>>& members = {},
                      const BranchBudget& budget = {});
/// Null when unknown. Only the 50 that closed last are remembered.
BranchPtr get_branch(const std::string& id);
/// Oldest first, each brought up to date.
std::vector<BranchPtr> branches_for(const std::string& owner);
std::vector<BranchPtr> open_branches(const std::string& owner);
/// Empty when the owner has no open branch.
std::string summarize_open(const std::string& owner);
void record_usage(const std::set<std::string>& branch_ids, int64_t tokens);

}  // namespace qorvane::agents
