/*
 * Keeps two values shared by the whole process: how to blank the active status row, and how long
 * the latest model request took.
 */
#include "runtime/activity.hpp"

#include "base/error.hpp"
#include "base/locked.hpp"
#include "tui/console.hpp"

namespace qorvane::runtime {
namespace {

Locked<std::function<void()>> pause_active_row;
Locked<Seconds> thinking_time;

}  // namespace

void pause_activity_status() {
  if (const auto region = tui::console().region()) best_effort("pause the live region", [&] { region->pause(); });
  if (const auto pause = pause_active_row.get()) best_effort("pause the active row", pause);
}

ScopeExit set_active_activity(std::function<void()> pause) {
  // Each scope restores the callback it displaced, so nested scopes must end in the reverse order
  // of their start.
  return ScopeExit([outer = pause_active_row.exchange(std::move(pause))] { pause_active_row.set(outer); });
}

Seconds last_thinking_time() { return thinking_time.get(); }

void set_last_thinking_time(Seconds elapsed) { thinking_time.set(elapsed); }

}  // namespace qorvane::runtime
