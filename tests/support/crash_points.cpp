/*
 * Puts its own `rename` in front of the library's: it counts down to a kill in a forked child, or
 * tells a callback of a finished rename. The move itself goes through `renameat`, since calling
 * `rename` would come back here.
 */
#include "support/crash_points.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>

namespace {

std::atomic<int> renames_left{0};
std::function<void(const char*)>& rename_follower() {
  static std::function<void(const char*)> follower;
  return follower;
}
thread_local bool following = false;

}  // namespace

// Every rename of this test program comes here first, from our code and from the standard library alike.
extern "C" int rename(const char* from, const char* to) {
  // Zero means no crash is planned. With 2 set, the first rename leaves 1 and goes through; the
  // second reaches 0 and dies before the file moves.
  if (renames_left > 0 && --renames_left == 0) ::kill(::getpid(), SIGKILL);
  const int done = ::renameat(AT_FDCWD, from, AT_FDCWD, to);
  if (done == 0 && rename_follower() && !following) {
    following = true;
    rename_follower()(to);
    following = false;
  }
  return done;
}

namespace qorvane::test {

void after_renames(std::function<void(const char* to)> then) { rename_follower() = std::move(then); }

bool killed_at_rename(int n, const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    renames_left = n;
    work();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace qorvane::test
