/*
 * Tests how a branch watches its members for silence, approvals, finished work and token use. The
 * fixture holds one member and moves time by hand: each pass advances the clock and then
 * supervises once. The last two tests leave this to background work, so they combine clock jumps
 * with real waits.
 */
#include "agents/branches/branch.hpp"

#include <gmock/gmock.h>

#include "base/thread.hpp"
#include "runtime/agents.hpp"
#include "runtime/approval_waits.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/scheduler.hpp"

namespace qorvane::agents {
namespace {

using runtime::AgentPtr;
using runtime::AgentStatus;

AgentPtr running_child(const std::string& name, const std::string& parent = "primary") {
  const AgentPtr child =
      runtime::register_agent({.name = name, .parent_id = parent, .role = runtime::AgentRole::subagent});
  runtime::set_guarded(child->status, AgentStatus::running);
  return child;
}

/// Supervised by the test alone, pass by pass.
class Supervision : public testing::Test {
 protected:
  Supervision() {
    branch.add_member("kid", "goal");
    branch.seal();
    branch.supervise();
  }

  void pass(Seconds time) {
    advance_clock(time);
    branch.supervise();
  }
  Settlement settlement() const { return branch.members()[0].settlement; }

  // Members are built in this order, so both agents are registered before the branch refers to
  // them.
  const AgentPtr owner = runtime::register_agent({.name = "primary", .role = runtime::AgentRole::primary});
  const AgentPtr kid = running_child("kid");
  Branch branch{"primary", BranchKind::parallel, {.token_max = 100}};
};

// 201 + 50 s of silence bring one warning, not two. The new reply counts as progress and restarts
// the count: 290 s later there is a second warning but no abort, and 11 s more make 301 s, past
// the limit of 300.
TEST_F(Supervision, WarnsOncePerSilenceAndThenKeepsTheLastWords) {
  pass(201s);
  pass(50s);
  EXPECT_EQ(kid->inbox.drain().size(), 1);
  kid->state->set("lastReply", " Half done. ");
  pass(1s);
  pass(290s);
  EXPECT_EQ(kid->inbox.drain().at(0)["kind"], "budget_warning");
  EXPECT_FALSE(kid->abort_event.is_set());
  pass(11s);
  EXPECT_TRUE(kid->abort_event.is_set() && branch.closed.is_set());
  EXPECT_EQ(settlement().detail, "no observable progress for 300s");
  EXPECT_EQ(settlement().partial, "Half done.");
}

TEST_F(Supervision, HoldsTheClockWhileTheMemberCannotWork) {
  running_child("grandchild", "kid");
  pass(1s);
  {
    const ScopeExit asking = runtime::mark_awaiting_approval("grandchild", "rm x");
    EXPECT_EQ(runtime::approval_text_for("kid"), "a sub-agent is waiting for your approval");
    pass(5000s);
  }
  // The member stays queued from here on. 1 + 590 + 290 = 881 s do not close the branch and 11 s
  // more do, so being queued holds the clock only for a time.
  kid->status = AgentStatus::queued;
  pass(1s);
  pass(590s);
  pass(290s);
  EXPECT_FALSE(branch.closed.is_set());
  pass(11s);
  EXPECT_EQ(settlement().outcome, MemberOutcome::aborted);
}

TEST_F(Supervision, CountsALongCallOnlyAtItsStart) {
  kid->state->set("_pending_history", Json::parse(R"([{"call_id": "1", "tool": "fs.read", "command": "a"}])"));
  // The same call stands in both histories, and the summary counts it once. The active call is
  // progress only when first seen: 100 + 201 = 301 s later the branch closes although the call is
  // still running.
  kid->state->set("terminalHistory", kid->state->get("_pending_history"));
  kid->state->set("_active_tool", Json::object({{"name", "shell.exec"}, {"arg", "make"}, {"started", unix_time()}}));
  pass(0s);
  pass(100s);
  EXPECT_THAT(branch.summary(), testing::ContainsRegex("kid: running 1..s, 1 tools, on shell.exec make"));
  pass(201s);
  EXPECT_TRUE(branch.closed.is_set());
}

TEST_F(Supervision, MemberThatFinishedBetweenTicksIsNotCutOff) {
  runtime::mark_agent_finished("kid", "All done.");
  // No pass runs after the finish, so close itself has to take up the result instead of aborting
  // the member.
  branch.close("single spawn returned");
  EXPECT_EQ(settlement().outcome, MemberOutcome::verified);
  EXPECT_FALSE(kid->abort_event.is_set());
}

TEST_F(Supervision, DrainsAtTheTokenBudget) {
  branch.add_tokens(100);
  pass(0s);
  EXPECT_EQ(settlement().detail, "reported token budget reached");
  EXPECT_FALSE(branch.add_member("late", ""));
}

TEST(Branches, AreSupervisedUnwatchedAndForgottenOldestFirst) {
  runtime::register_agent({.name = "primary"});
  const BranchPtr unsealed = open_branch("primary", BranchKind::parallel);
  advance_clock(121s);
  ASSERT_TRUE(unsealed->closed.wait_for(10s));
  // With the first branch this makes 51, and the oldest is dropped to keep 50.
  for (int i = 0; i < 50; ++i) open_branch("primary", BranchKind::single)->close("done");
  EXPECT_EQ(get_branch(unsealed->id), nullptr);
  EXPECT_EQ(branches_for("primary").size(), 50);
}

TEST(Waiting, EndsOnSilenceButNotBehindAnApproval) {
  running_child("kid");
  ScopeExit asking = runtime::mark_awaiting_approval("kid", "rm x");
  const Event gave_up = run_in_background("waiter", [] { EXPECT_EQ(wait_for_agent("kid", {}), nullptr); });
  const auto ends_within = [&](int leaps) {
    // 20 leaps are 4000 s on the clock, and the waiter still holds on behind the approval. The 5
    // ms waits give its thread real time to react after each leap.
    for (int i = 0; i < leaps && !gave_up.wait_for(5ms); ++i) advance_clock(200s);
    return gave_up.is_set();
  };
  EXPECT_FALSE(ends_within(20));
  asking.run();
  EXPECT_TRUE(ends_within(2000));
}

}  // namespace
}  // namespace qorvane::agents
