/*
 * Runs the child registry against real processes and the ledger files it keeps in the run
 * directory. Each test starts shells or sleeps, records them through the registry or in a ledger
 * written by hand, then triggers an ending: a kill of everything owned, a sweep of dead owners'
 * ledgers, or a forced exit. The results are read from wait statuses, where a negative number is
 * the signal that ended the child, and from the ledgers left on disk.
 */
#include "terminal/child_registry.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "base/exit.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "foundation/paths.hpp"
#include "support/sandbox.hpp"
#include "terminal/process_table.hpp"

namespace qorvane::terminal::child_registry {
namespace {

Child start(const std::string& script) { return spawn({.argv = {"sh", "-c", script}}); }
Path run_dir() { return foundation::active_home() / "run"; }

// Writes a ledger as another instance would have left it. The file name identifies the owner by
// boot, pid and start time; the record inside identifies a group by its id and its leader's start
// time. Owner 70 started at 1, with group 80 started at 5, gives "<boot>-70-1.json" holding {"80":
// {"start": 5, "kind": "shell"}}.
Path put_ledger(int64_t boot, pid_t owner, int64_t owner_start, pid_t group, int64_t group_start) {
  const Json record = Json::object({{"start", group_start}, {"kind", "shell"}});
  return test::put_file(run_dir() / fmt::format("{}-{}-{}.json", boot, owner, owner_start),
                        Json::object({{std::to_string(group), record}}).dump());
}

TEST(ChildRegistry, KillAllEndsStubbornGroupsAndThoseWhoseLeaderIsGone) {
  const Child stubborn = start("trap '' TERM; touch ready; sleep 60");
  const Child leader = start("sleep 60 & touch forked; wait");
  // Four groups are offered and two are kept: the test's own group and group 1 must be refused, or
  // kill_all would signal the test itself.
  for (const pid_t group : {stubborn.pid(), leader.pid(), getpgrp(), 1}) register_group(group, "shell");
  EXPECT_EQ(owned().size(), 2U);
  EXPECT_EQ(list_dir(run_dir()).size(), 1U);
  // Without this wait, TERM could arrive before the trap is set, and the leader could die before
  // its sleep exists.
  ASSERT_TRUE(test::eventually([] { return is_file("ready") && is_file("forked"); }));
  kill(leader.pid(), SIGKILL);
  leader.wait();

  EXPECT_EQ(kill_all(100ms), 2);
  EXPECT_EQ(stubborn.wait(), -SIGKILL);
  // The sleep is no child of the test, so its end can only be polled for.
  EXPECT_TRUE(test::eventually([&] { return group_members(leader.pid()).empty(); }));
  EXPECT_TRUE(list_dir(run_dir()).empty());
}

TEST(ChildRegistry, TheSweepEndsOnlyWhatADeadOwnerOfThisBootLeft) {
  const Child orphan = start("sleep 60");
  const Child bystander = start("sleep 60");
  const pid_t other = bystander.pid();
  const int64_t other_start = start_ticks(other).value();
  // The owner's pid is alive, but it did not start at tick 1, so this owner counts as dead.
  put_ledger(boot_id(), other, 1, orphan.pid(), start_ticks(orphan.pid()).value());
  put_ledger(boot_id(), other, 2, other, other_start - 1);  // the number has been reused
  // Pid and start time both match here; only the boot differs, and ticks count from boot.
  put_ledger(boot_id() - 1, other, 1, other, other_start);
  const Path of_live_owner = put_ledger(boot_id(), other, other_start, other, other_start);
  test::put_file(run_dir() / "junk.json", "{}");

  EXPECT_EQ(reap_dead_owners(), 1);
  EXPECT_EQ(orphan.wait(), -SIGTERM);
  EXPECT_FALSE(bystander.poll());
  EXPECT_EQ(list_dir(run_dir()), std::vector{of_live_owner});
  bystander.terminate();
}

TEST(ChildRegistry, TheSweepEndsWhatADeadOwnerStartedButHadNotYetRegistered) {
  const auto claimed = [](const std::string& token) {
    return spawn({.argv = {"sleep", "60"}, .extra_env = {{claim_variable, token}}});
  };
  // Drawn, as the program draws them: the sweep looks at every process of the machine, and another run of this
  // test may be holding processes under tokens of its own.
  const std::string left = random_hex(16);
  const Child orphan = claimed(left);
  const Child bystander = claimed(random_hex(16));
  {
    const Claim claim("shell");  // ours, in a ledger of our own
    test::put_file(run_dir() / fmt::format("{}-{}-1.json", boot_id(), bystander.pid()),
                   Json::object({{"claims", Json::object({{left, "shell"}})}}).dump());
    EXPECT_EQ(reap_dead_owners(), 1);
    EXPECT_EQ(orphan.wait(), -SIGTERM);
    EXPECT_FALSE(bystander.poll());
    EXPECT_EQ(list_dir(run_dir()).size(), 1U);
  }
  EXPECT_TRUE(list_dir(run_dir()).empty());
  bystander.terminate();
}

TEST(ChildRegistry, AForcedExitEndsTheGroups) {
  const Child child = start("sleep 60");
  const auto register_and_leave = [&] {
    register_group(child.pid(), "shell");
    force_exit(1);
  };
  // The statement runs in a forked process, so the exit and the registration happen there, while
  // the sleep stays this process's child to wait for.
  EXPECT_EXIT(register_and_leave(), testing::ExitedWithCode(1), "");
  EXPECT_THAT(child.wait(10s), testing::Optional(testing::AnyOf(-SIGTERM, -SIGHUP)));  // both are sent at once
}

TEST(ChildRegistry, ASubTerminalsRecordStaysWhileItsSessionHasMembersWhateverTheirGroup) {
  // The leader ends once its job, in a group of its own, has written its id.
  const Child leader = spawn({.argv = {"sh", "-c",
                                       "python3 -c 'import os, time; os.setpgid(0, 0); open(\"job\", \"w\").write("
                                       "str(os.getpid())); time.sleep(60)' & until [ -s job ]; do sleep 0.01; done"},
                              .group = ProcessGroup::own_session});
  register_group(leader.pid(), pty_shell, nullptr, true);
  leader.wait();
  const auto job = static_cast<pid_t>(parse_int(read_text("job").value_or("")).value_or(0));
  ASSERT_TRUE(start_ticks(job));
  const Child other = start("sleep 60");
  register_group(other.pid(), "shell");  // which forgets the groups that have ended
  // The leader's group is empty by now; only the job, in another group of the same session, keeps
  // the record.
  EXPECT_TRUE(owned().contains(leader.pid()));
  kill_all(100ms);
  EXPECT_TRUE(test::eventually([&] { return !start_ticks(job).has_value(); }));
}

}  // namespace
}  // namespace qorvane::terminal::child_registry
