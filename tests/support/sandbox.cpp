/*
 * Gives the test process its own home, project directory and environment, and offers helpers to
 * write files and to wait for a condition.
 */
#include "support/sandbox.hpp"

#include <csignal>

#include "base/env.hpp"
#include "base/exit.hpp"
#include "base/text.hpp"

namespace qorvane::test {

const Path& sandbox() {
  // Made at the first call and kept for the whole process, so later calls give the same directory.
  static const Path root = real_path(make_temp_dir("qorvane-test-"));
  return root;
}

void enter_sandbox() {
  // A write to a closed pipe or socket then fails with an error instead of killing the test.
  std::signal(SIGPIPE, SIG_IGN);
  for (const auto& [name, value] : env::snapshot()) {
    const bool leaks_in = starts_with_any(name, {"QORVANE_", "TMUX", "GIT_", "XDG_"}) ||
                          to_lower(name).ends_with("_proxy") || is_one_of(name, {"NO_COLOR", "COLORFGBG", "COLORTERM"});
    if (leaks_in) env::unset(name);
  }
  make_dirs(sandbox() / "home");
  make_dirs(sandbox() / "project");
  env::set("HOME", sandbox() / "home");
  env::set("QORVANE_HOME", sandbox() / "home/.qorvane");
  env::set("QORVANE_ACCOUNT_MODE", "anonymous");
  env::set("SHELL", "/bin/bash");
  env::set("TERM", "xterm-256color");
  // Relative paths, such as those given to `put_file`, resolve against the project from here on.
  change_dir(sandbox() / "project");
  at_exit([] { remove_tree(sandbox()); });
}

Path put_file(const Path& path, std::string_view content) {
  Path target = absolute_path(path);
  make_dirs(target.parent_path());
  write_bytes(target, content);
  return target;
}

bool eventually(const std::function<bool()>& condition) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    // The condition is tried before the limit is looked at, so one that already holds returns
    // without a sleep.
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace qorvane::test
