/*
 * Feeds rendered content to a pager through a pipe and waits for it, with overlays hidden
 * meanwhile; when the pager's command is not found, the content is printed instead.
 */
#include "tui/pager.hpp"

#include <unistd.h>

#include <csignal>

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/signals.hpp"

namespace qorvane::tui {
namespace {

constexpr int command_not_found = 127;

bool run_pager(const std::string& text) {
  const std::string command = env::get("PAGER", which("less") ? "less" : "more");
  const auto hidden = screen().suspend();
  const auto ctrl_c_is_the_pagers = on_signal(SIGINT, [] {});
  const auto quitting_early_is_fine = on_signal(SIGPIPE, [] {});
  Pipe pipe = make_pipe();
  const Child pager = spawn({.argv = {"/bin/sh", "-c", command},
                             .extra_env = {{"LESS", env::get("LESS") + " -R"}},
                             .in = pipe.read.get(),
                             .out = screen().fd(),
                             .group = ProcessGroup::inherit});
  // With our copy open, a write after the pager quit could block on a full pipe instead of
  // failing.
  pipe.read.reset();
  write_all(pipe.write.get(), text);
  // Ends the pager's input, which must come before the wait.
  pipe.write.reset();
  // The shell exits with this status when it cannot find the command.
  return pager.wait() != command_not_found;
}

}  // namespace

void page(Console& target, const Renderable& content) {
  bool shown = false;
  if (target.is_terminal()) best_effort("show text in the pager", [&] { shown = run_pager(target.render(content)); });
  if (!shown) target.print(content);
}

}  // namespace qorvane::tui
