#include "terminal/descendants.hpp"

#include <csignal>

#include "base/process.hpp"
#include "base/text.hpp"
#include "support/sandbox.hpp"
#include "terminal/process_table.hpp"

namespace qorvane::terminal::descendants {
namespace {

using test::eventually;

/// Starts a program that detaches a `sleep` and leaves with `status`; returns the detached one's id.
pid_t detach_a_sleeper(const Child& starter) {
  std::optional<pid_t> orphan;
  EXPECT_TRUE(eventually([&] {
    const std::optional<std::string> text = try_read_bytes("orphan.pid");
    if (text && !trim(*text).empty()) orphan = static_cast<pid_t>(parse_int(trim(*text)).value_or(0));
    return orphan.has_value();
  }));
  EXPECT_EQ(starter.wait(10s), 3);  // nobody else took the status of the program that was started here
  return orphan.value_or(0);
}

TEST(Descendants, ADetachedProcessStaysOursAndIsCollectedWhenItEnds) {
  become_subreaper();
  const Child starter = spawn({.argv = {"sh", "-c", "setsid sh -c 'echo $$ > orphan.pid; exec sleep 30' & exit 3"}});
  const pid_t orphan = detach_a_sleeper(starter);
  ASSERT_GT(orphan, 0);
  EXPECT_TRUE(eventually([&] { return process_stat(orphan) && process_stat(orphan)->parent == getpid(); }));
  EXPECT_TRUE(has_item(model_processes(), orphan));

  kill(orphan, SIGKILL);
  // Collected by the reaper: not even a zombie is left under its id.
  EXPECT_TRUE(eventually([&] { return !entry_exists(fmt::format("/proc/{}", orphan)); }));
  EXPECT_FALSE(has_item(model_processes(), orphan));
}

TEST(Descendants, WhatAPersonsCommandDetachesIsNotTheModels) {
  become_subreaper();
  pid_t orphan = 0;
  {
    const PersonCommand typed;
    const Child starter = spawn({.argv = {"sh", "-c", "setsid sh -c 'echo $$ > orphan.pid; exec sleep 30' & exit 3"}});
    orphan = detach_a_sleeper(starter);
  }
  ASSERT_GT(orphan, 0);
  EXPECT_TRUE(eventually([&] { return process_stat(orphan) && process_stat(orphan)->parent == getpid(); }));
  EXPECT_FALSE(has_item(model_processes(), orphan));
  kill(orphan, SIGKILL);
}

}  // namespace
}  // namespace qorvane::terminal::descendants
