#include "terminal/driven_instance.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "foundation/paths.hpp"
#include "support/sandbox.hpp"
#include "terminal/process_table.hpp"

namespace qorvane::terminal {
namespace {

/// A ledger of the instance `owner` (started at `owner_start`) that records the group of our parent.
void record_our_parent(pid_t owner, int64_t owner_start) {
  const pid_t group = process_stat(getppid()).value().group;
  const Json ledger = Json::object({{std::to_string(group), Json::object({{"start", 1}, {"kind", "pty-shell"}})}});
  test::put_file(foundation::active_home() / "run" / fmt::format("{}-{}-{}.json", boot_id(), owner, owner_start),
                 ledger.dump());
}

TEST(DrivenInstance, AnAncestorInAGroupThatARunningInstanceRecordedIsDriven) {
  env::unset(agent_mark_variable);
  mark_descendants();
  EXPECT_FALSE(launched_with_mark());
  EXPECT_EQ(env::get(agent_mark_variable), "1");  // for what we start, not for ourselves
  EXPECT_FALSE(started_by_agent());

  const Child owner = spawn({.argv = {"sleep", "60"}});
  const int64_t started = start_ticks(owner.pid()).value();
  record_our_parent(owner.pid(), started - 1);  // that number's earlier owner has ended
  EXPECT_FALSE(started_by_agent());
  record_our_parent(owner.pid(), started);
  EXPECT_TRUE(started_by_agent());
  owner.terminate();
}

TEST(DrivenInstance, TheMarkThatCameWithTheEnvironmentIsEnough) {
  env::set(agent_mark_variable, "1");
  mark_descendants();
  EXPECT_TRUE(launched_with_mark());
  EXPECT_TRUE(started_by_agent());
}

}  // namespace
}  // namespace qorvane::terminal
