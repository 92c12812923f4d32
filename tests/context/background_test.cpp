/*
 * Follows summaries made in the background while turns go on, until they are applied, dropped,
 * cancelled or failed. The fixture holds the model's answer back behind an event, so a test
 * decides when a job may end and reads its progress from the owner's status text. A job belongs to
 * its owner and not to a turn's coordinator, which is why a later coordinator can take up the
 * result.
 */
#include "context/background.hpp"

#include "context/checkpoint.hpp"
#include "context/evidence.hpp"
#include "fixture.hpp"
#include "support/sandbox.hpp"

namespace qorvane::context {
namespace {

/// A thread between the background threshold and the trigger, and a model that answers once released.
class BackgroundCompaction : public ContextTest {
 protected:
  BackgroundCompaction() {
    grow_to(compaction_thresholds(usable()).background);
    answer = [this](const gateway::ChatRequest& call) {
      // Waiting on the call's own interrupt as well lets a cancelled job end although `release`
      // was never set.
      Event::any_of({release, *call.interrupt_event}).wait();
      return release.is_set() ? gateway::ChatResult{.reply = reply} : gateway::ChatResult::interruption();
    };
  }
  // A running job still uses `release` and `reply`, so it has to end before the members are
  // destroyed.
  ~BackgroundCompaction() override { cancel_owner(owner, 10s); }

  void grow_to(int64_t tokens) {
    while (runtime::thread_tokens(thread) < tokens)
      extend(thread, tool_step(fmt::format("c{}", thread.size()), "ok", filler(300)));
  }
  void check(Coordinator& coordinator, CheckpointKind kind = CheckpointKind::step) {
    EXPECT_TRUE(coordinate_compaction(thread, coordinator, scope, kind));
  }
  bool becomes(std::string_view status) {
    return test::eventually([&] { return background_status(owner) == status; });
  }
  bool summarised() const { return thread.front() == summary_message(reply); }

  Thread thread = {Message::user("the task")};
  const Owner owner = compaction_owner(*state);
  std::string reply = summary_about("the goal");
  Event release;
};

TEST_F(BackgroundCompaction, AJobOutlivesItsTurnAndTheNextOneAppliesIt) {
  {
    Coordinator first_turn;
    check(first_turn);
    check(first_turn, CheckpointKind::finish);
  }
  EXPECT_EQ(background_status(owner), "running");
  release.set();
  ASSERT_TRUE(becomes("ready"));

  // This message came after the job had read the thread, so it must survive behind the summary.
  thread.push_back(Message::user("the next task"));
  Coordinator second_turn;
  check(second_turn);
  EXPECT_TRUE(summarised());
  EXPECT_EQ(thread.back().text(), "the next task");
  EXPECT_EQ(background_status(owner), "idle");
}

TEST_F(BackgroundCompaction, AtTheTriggerTheTurnWaitsForTheJobInsteadOfStartingAnother) {
  Coordinator turn;
  check(turn);
  grow_to(compaction_thresholds(usable()).trigger);
  deps->status = [&](const std::string& text) {
    // The status text doubles as the signal: the model may answer only once the turn has said that
    // it waits.
    if (contains(text, "Waiting for background")) release.set();
    return ScopeExit();
  };
  check(turn);
  EXPECT_TRUE(summarised());
  EXPECT_FALSE(contains(deps->console->captured(), "Context compacted"));
}

TEST_F(BackgroundCompaction, AResultForAnotherThreadIsDropped) {
  Coordinator turn;
  release.set();
  check(turn);
  ASSERT_TRUE(becomes("ready"));
  // The finished summary was made from a thread with another first message, so it no longer
  // belongs to this one.
  thread.front() = Message::user("another task");
  check(turn);
  EXPECT_FALSE(summarised());
  EXPECT_EQ(background_status(owner), "idle");
}

TEST_F(BackgroundCompaction, AChangedSettingOrAnInterruptCancelsWithoutAFailureNote) {
  Coordinator turn;
  check(turn);
  foundation::set_runtime_config("aux_model", "other");
  check(turn);
  ASSERT_TRUE(becomes("idle"));

  check(turn);
  advance_clock(61s);
  check(turn);
  EXPECT_EQ(background_status(owner), "running");
  scope.interrupt.set();
  EXPECT_TRUE(becomes("idle"));
}

TEST_F(BackgroundCompaction, FailuresAreNotedAndTheSameWorkIsNotTriedAgain) {
  Coordinator turn;
  check(turn);
  ASSERT_TRUE(test::eventually([&] {
    // Each poll moves the clock on by 181 s while the model stays silent, so the job stalls
    // without a real wait of that length.
    advance_clock(181s);
    return background_status(owner) == "idle (last 1 attempt(s) failed: stalled)";
  }));
  check(turn);
  advance_clock(61s);
  check(turn);
  // Time alone brings no second attempt. The thread has to grow first, as it does below by at
  // least 400 tokens.
  EXPECT_FALSE(turn.job());

  reply = "junk";
  release.set();
  grow_to(runtime::thread_tokens(thread) + 400);
  check(turn);
  EXPECT_TRUE(becomes("idle (last 2 attempt(s) failed: no valid summary)"));
}

TEST(Coordinator, AdmitsOneJobPerOwnerAndTwoInAll) {
  const Event release;
  const auto start = [&](Coordinator& coordinator, const char* agent) {
    // Copies of an event share one state, so the worker's copy can signal this function.
    const Event working;
    const auto worker = [working, release](Job&) {
      working.set();
      release.wait();
      return "done";
    };
    return coordinator.start({.owner = {.agent_id = agent}}, {.worker = worker, .stall_timeout = 60s}) &&
           working.wait_for(10s);
  };
  Coordinator first, second, third;
  EXPECT_TRUE(start(first, "a"));
  EXPECT_FALSE(start(second, "a"));
  EXPECT_TRUE(start(second, "b"));
  EXPECT_FALSE(start(third, "c"));
  // The worker waits for `release` alone and heeds no cancellation, so it cannot end within 1 ms
  // and its owner stays at `cancelling`.
  EXPECT_FALSE(cancel_owner({.agent_id = "a"}, 1ms));
  EXPECT_EQ(background_status({.agent_id = "a"}), "cancelling");
  release.set();
}

}  // namespace
}  // namespace qorvane::context
