#include "support/crash_points.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace {

std::atomic<int> renames_left{0};

}  // namespace

// Every rename of this test program comes here first, from our code and from the standard library alike.
extern "C" int rename(const char* from, const char* to) {
  if (renames_left > 0 && --renames_left == 0) ::kill(::getpid(), SIGKILL);
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace qorvane::test {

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
