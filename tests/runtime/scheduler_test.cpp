/*
 * Checks how agents are admitted, queued and cancelled, and that the primary agent runs one turn
 * at a time. Each scheduled agent reports through a queue of its own, true for admission and false
 * for cancellation, so a test can wait for the outcome or look at once.
 */
#include "runtime/scheduler.hpp"

#include "foundation/admission.hpp"
#include "runtime/agents.hpp"

namespace qorvane::runtime {
namespace {

using Fate = std::shared_ptr<BlockingQueue<bool>>;

Fate schedule(const std::string& id, const std::string& parent = {}, const std::string& group = {}) {
  const AgentPtr agent = register_agent({.name = id, .parent_id = parent, .role = AgentRole::subagent});
  agent->group_id = group;
  agent->concurrency_limit = 1;
  const auto fate = std::make_shared<BlockingQueue<bool>>();
  schedule_agent(id, [fate](bool admitted) { fate->push(admitted); });
  return fate;
}

void fill_slots(int count) {
  for (int i = 0; i < count; ++i) ASSERT_EQ(schedule(fmt::format("a{}", i))->try_pop(), true);
}

TEST(Scheduler, AFullGroupDoesNotHoldUpThoseBehindIt) {
  schedule("first", "", "batch");
  fill_slots(max_concurrent_agents - 1);
  const Fate second = schedule("second", "", "batch");
  const Fate loner = schedule("loner");
  EXPECT_EQ(scheduler_status("loner")["queue_position"].as_int(), 2);

  // A waiting agent gives up its slot. loner gets it ahead of second, whose group allows one agent
  // and still has first.
  enter_waiting("a0");
  EXPECT_EQ(loner->pop(10s), true);
  EXPECT_EQ(scheduler_status("second")["status"].str(), "queued");
  // a0 resumes although loner has taken its slot, so one agent more than the limit is running. Two
  // therefore have to finish before second gets in, and first must be one of them to free the
  // group.
  exit_waiting("a0");
  EXPECT_EQ(scheduler_status("a0")["running_count"].as_int(), 9);

  mark_agent_finished("a0");
  mark_agent_finished("first");
  EXPECT_EQ(second->pop(10s), true);
}

TEST(Scheduler, EveryWayOfCancellingCallsBack) {
  fill_slots(max_concurrent_agents);
  const Fate child = schedule("child", "a0");
  const Fate removed = schedule("removed");
  const Fate left = schedule("left");

  ASSERT_TRUE(abort_agent("a0"));
  EXPECT_EQ(child->pop(10s), false);
  // The parent is already aborted, so late is turned down although it was scheduled after the
  // abort.
  EXPECT_EQ(schedule("late", "a0")->pop(10s), false);
  unregister_agent("removed");
  EXPECT_EQ(removed->pop(10s), false);
  close_all_agents();
  EXPECT_EQ(left->pop(10s), false);
}

TEST(Scheduler, KeepsTheNewestHundredFinishedChildren) {
  // Ids 0 to 100 make 101 finished agents, one too many, so the oldest goes.
  for (int i = 0; i <= 100; ++i) {
    schedule(std::to_string(i));
    mark_agent_finished(std::to_string(i));
  }
  EXPECT_FALSE(get_agent("0"));
  EXPECT_TRUE(get_agent("1"));
}

TEST(PrimaryRun, OneTurnAtATime) {
  const AgentPtr primary = register_agent({.name = "primary", .role = AgentRole::primary});
  EXPECT_EQ(queue_primary_message("primary", "more").message, "Agent 'primary' is not running.");
  ASSERT_TRUE(begin_primary_run());
  EXPECT_EQ(begin_primary_run().message, "Agent 'primary' is already running.");
  EXPECT_EQ(queue_primary_message("primary", " more ").message, "Queued for primary.");
  EXPECT_EQ(primary->message_queue->try_pop(), "more");

  primary->abort_event.set();
  finish_primary_run("primary", {.reply = "kept", .aborted = true});
  ASSERT_TRUE(begin_primary_run());
  EXPECT_FALSE(primary->abort_event.is_set());
  // A finish without a reply keeps the earlier one.
  finish_primary_run();
  EXPECT_EQ(primary->last_reply, "kept");

  foundation::accounts::freeze_admissions([] { return true; });
  EXPECT_EQ(begin_primary_run().message, "Account switch is in progress.");
}

}  // namespace
}  // namespace qorvane::runtime
