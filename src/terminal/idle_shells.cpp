#include "terminal/idle_shells.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "base/clock.hpp"
#include "base/event.hpp"
#include "base/locked.hpp"
#include "terminal/process_table.hpp"

namespace qorvane::terminal::idle_shells {
namespace {

/// How long a shell that has ended a command may take to settle at its read, and how often it is looked at meanwhile.
constexpr Seconds settle_most = 50ms;
constexpr Seconds settle_step = 100us;

struct Shell {
  int64_t start = 0;
  /// What it had run when it was last seen at rest; none while a command of the model's runs or since one that ended
  /// without the shell settling.
  std::optional<RunCount> at_rest;
};

auto shells() {
  static Locked<std::map<pid_t, Shell>> known;
  return known.lock();
}

/// What the shell has run, taken while it stays blocked on its terminal throughout (or as it is, where the kernel does
/// not show what it is blocked in).
std::optional<RunCount> settled_count(pid_t shell) {
  for (const Deadline deadline(settle_most);; sleep_for(settle_step)) {
    if (terminal_wait(shell) != TerminalWait::none) {
      const std::optional<RunCount> count = run_count(shell);
      if (count && terminal_wait(shell) != TerminalWait::none && run_count(shell) == count) return count;
    }
    if (deadline.expired()) return std::nullopt;
  }
}

}  // namespace

void note_model_command(pid_t shell) {
  const std::optional<int64_t> start = start_ticks(shell);
  if (shell <= 1 || !start) return;
  auto known = shells();
  // A shell that has ended is the model's doing until the model's next command.
  std::erase_if(*known, [](const auto& entry) { return start_ticks(entry.first) != entry.second.start; });
  (*known)[shell] = {.start = *start, .at_rest = std::nullopt};
}

void note_at_rest(pid_t shell) {
  int64_t start = 0;
  {
    auto known = shells();
    const auto found = known->find(shell);
    if (found == known->end()) return;
    start = found->second.start;
  }
  const std::optional<RunCount> count = settled_count(shell);
  auto known = shells();
  const auto found = known->find(shell);
  if (found != known->end() && found->second.start == start) found->second.at_rest = count;
}

bool ran_of_its_own(pid_t shell, int64_t start) {
  std::optional<RunCount> at_rest;
  {
    auto known = shells();
    const auto found = known->find(shell);
    if (found == known->end() || found->second.start != start) return false;
    at_rest = found->second.at_rest;
  }
  return !at_rest || run_count(shell) != at_rest;
}

void note_closing(pid_t shell) { shells()->erase(shell); }

bool ended_after_model(pid_t shell) {
  const auto known = shells();
  const auto found = known->find(shell);
  return found != known->end() && start_ticks(shell) != found->second.start;
}

bool ended_of_its_own() {
  const auto known = shells();
  return std::ranges::any_of(*known, [](const auto& entry) { return start_ticks(entry.first) != entry.second.start; });
}

}  // namespace qorvane::terminal::idle_shells
