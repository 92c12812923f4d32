/*
 * Shares the process's one working directory between threads by counting the turns inside it: the
 * first turn moves the process, and the end of the last one's scope sets `ended`, which wakes the
 * waiters to try again.
 */
#include "app/acp/working_directory.hpp"

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/locked.hpp"

namespace qorvane::app::acp {
namespace {

struct Tenancy {
  Path directory;
  int turns = 0;
  Event ended;
};

Locked<Tenancy>& tenancy() {
  static Locked<Tenancy> current;
  return current;
}

/// Joins the directory's tenancy or, when another directory has it, gives the event of its end.
std::optional<Event> try_enter(const Path& directory) {
  const auto current = tenancy().lock();
  if (current->turns == 0) {
    change_dir(directory);
    env::set("PWD", directory);
    *current = {directory};
  }
  if (current->directory != directory) return current->ended;
  ++current->turns;
  return std::nullopt;
}

}  // namespace

ScopeExit work_in(const Path& directory, const Event& cancel) {
  // Waking grants nothing, as another directory may take the vacancy first, so the loop tries to
  // enter again.
  while (const auto vacated = try_enter(directory)) {
    Event::any_of({*vacated, cancel}).wait();
    if (cancel.is_set()) throw Interrupted();
  }
  return ScopeExit([] {
    const auto current = tenancy().lock();
    if (--current->turns == 0) current->ended.set();
  });
}

}  // namespace qorvane::app::acp
