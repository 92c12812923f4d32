#include "terminal/driven_instance.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

/// Whether a process above us runs this very executable, as the test runner does when it starts each test in a
/// process of its own (ctest starts the test by its name, with no runner above it).
bool under_our_own_runner() {
  struct stat own{};
  if (::stat("/proc/self/exe", &own) != 0) return false;
  for (pid_t pid = getppid(); pid > 1;) {
    struct stat other{};
    if (::stat(fmt::format("/proc/{}/exe", pid).c_str(), &other) == 0 && other.st_dev == own.st_dev &&
        other.st_ino == own.st_ino) {
      return true;
    }
    const auto stat = process_stat(pid);
    if (!stat) break;
    pid = stat->parent;
  }
  return false;
}

TEST(DrivenInstance, AnAncestorInAGroupThatARunningInstanceRecordedIsDriven) {
  // An ancestor that runs this program makes every process below it driven, which is what the product means to
  // find, so the test can only show the recorded group where no such ancestor is.
  if (under_our_own_runner()) GTEST_SKIP() << "an ancestor runs this program: start the test by its name";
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
