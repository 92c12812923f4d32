#include "terminal/descendants.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "base/exit.hpp"
#include "base/fd.hpp"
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

TEST(Descendants, WhatAnOrphanOfTheModelsStartedEndsWithItAsTheProgramLeaves) {
  // The orphan is a shell in the group of the one that left it, and its sleep a child of its own.
  test::put_file("detach.sh", "sh -c 'echo $$ > orphan.pid; exec sleep 30'; true\n");
  Pipe report = make_pipe();  // the program's exit handlers remove the sandbox, its files with it
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    become_subreaper();
    const Child starter = spawn({.argv = {"sh", "-c", "sh detach.sh & exit 3"}});
    const pid_t sleep = detach_a_sleeper(starter);
    if (sleep <= 0 || !eventually([&] { return process_stat(sleep) && process_stat(sleep)->parent != getpid(); }))
      _exit(2);
    write_all(report.write.get(), std::to_string(sleep));
    exit_process(0);
  }
  report.write.reset();
  const auto sleep = static_cast<pid_t>(parse_int(read_all(report.read.get())).value_or(0));
  int status = -1;
  ASSERT_EQ(waitpid(program, &status, 0), program);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_GT(sleep, 0);
  EXPECT_TRUE(eventually([&] { return !process_stat(sleep); })) << "the sleep outlived the program";
}

}  // namespace
}  // namespace qorvane::terminal::descendants
