#include "terminal/process_table.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "support/sandbox.hpp"

namespace qorvane::terminal {
namespace {

using test::eventually;

/// Forks a child that sleeps until it is killed. Only what may be called between fork and exit is called in it.
pid_t fork_sleeper() {
  const pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  return child;
}

/// Something below this process that will move to another of its parents once `set_moving` runs; `settle` waits
/// for what set it moving to have ended.
struct Moving {
  pid_t pid = 0;
  std::function<void()> set_moving;
  std::function<void()> settle;
};

/// A child that forks a sleeper and leaves once told: the sleeper rises to this process, the subreaper.
Moving a_chain_whose_middle_ends() {
  auto go = std::make_shared<Pipe>(make_pipe());
  const Pipe told = make_pipe();
  const pid_t middle = fork();
  if (middle == 0) {
    const pid_t below = fork_sleeper();
    (void)!write(told.write.get(), &below, sizeof below);
    char byte = 0;
    (void)!read(go->read.get(), &byte, 1);
    _exit(0);
  }
  pid_t below = 0;
  EXPECT_EQ(read(told.read.get(), &below, sizeof below), static_cast<ssize_t>(sizeof below));
  return {.pid = below,
          .set_moving = [go] { (void)!write(go->write.get(), "x", 1); },
          .settle = [middle] { waitpid(middle, nullptr, 0); }};
}

/// A sleeper forked by a thread that ends once told: the sleeper goes to another thread of this process.
Moving a_child_whose_thread_ends() {
  auto go = std::make_shared<Pipe>(make_pipe());
  auto started = std::make_shared<std::atomic<pid_t>>(0);
  auto thread = std::make_shared<std::thread>([go, started] {
    *started = fork_sleeper();
    char byte = 0;
    (void)!read(go->read.get(), &byte, 1);
  });
  EXPECT_TRUE(eventually([&] { return *started != 0; }));
  return {.pid = *started,
          .set_moving = [go] { (void)!write(go->write.get(), "x", 1); },
          .settle = [thread] { thread->join(); }};
}

TEST(ProcessTable, AListingMissesNothingThatMovesUpToThisProgramOrAnotherOfItsThreadsWhileItRuns) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::vector<std::pair<const char*, Moving (*)()>> moves{
      {"the middle of a chain ends", a_chain_whose_middle_ends},
      {"the thread that forked a child ends", a_child_whose_thread_ends},
  };
  constexpr int trials = 60;
  for (const auto& [what, start] : moves) {
    std::atomic<int> missed = 0;
    int listings = 0;
    for (int trial = 0; trial < trials; ++trial) {
      const Moving moving = start();
      ASSERT_GT(moving.pid, 0) << what;
      std::atomic<bool> done = false;
      std::atomic<int> made = 0;
      std::thread lister([&] {
        for (; !done; ++made) {
          const std::vector<ProcessRecord> found = list_descendants(getpid());
          if (std::ranges::none_of(found, [&](const ProcessRecord& each) { return each.pid == moving.pid; })) ++missed;
        }
      });
      EXPECT_TRUE(eventually([&] { return made >= 2; }));
      moving.set_moving();
      moving.settle();
      // A few listings more, made once it has surely moved, see it where it went.
      usleep(1000);
      const int now = made;
      EXPECT_TRUE(eventually([&] { return made >= now + 3; }));
      done = true;
      lister.join();
      listings += made;
      kill(moving.pid, SIGKILL);
      waitpid(moving.pid, nullptr, 0);
    }
    EXPECT_EQ(missed, 0) << what << ": missed in " << missed << " of " << listings << " listings";
  }
}

}  // namespace
}  // namespace qorvane::terminal
