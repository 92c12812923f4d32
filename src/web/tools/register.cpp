/*
 * Ties the web tools to the program's life: it registers their families, starts at most one
 * background reaper of orphaned browsers, and on exit gives that reaper up to three seconds before
 * closing the sessions.
 */
#include "base/exit.hpp"
#include "base/locked.hpp"
#include "base/thread.hpp"
#include "web/browser/registry.hpp"
#include "web/browser/render.hpp"
#include "web/browser/stack.hpp"
#include "web/tools.hpp"
#include "web/tools/families.hpp"

namespace qorvane::web {

void register_web_tools() {
  register_fetch_tools();
  register_browser_tools();
  register_media_tools();
  register_account_tools();
  install_page_renderer();
}

namespace {

/// Set as the reaper ends; none while it has not begun.
Locked<std::optional<Event>>& reaper() {
  static Locked<std::optional<Event>> reaped;
  return reaped;
}

}  // namespace

void begin_browser_reaping() {
  auto reaped = reaper().lock();
  // The lock spans both the check and the start, so two callers at once cannot start two reapers.
  if (!*reaped) *reaped = run_in_background("browser-reaper", [] { reap_orphaned_browsers(); });
}

void start_browser_housekeeping(bool reap_now) {
  if (reap_now) begin_browser_reaping();
  at_exit([] {
    if (const std::optional<Event> reaped = reaper().get()) reaped->wait_for(3s);
    close_all_browser_sessions();
  });
  at_forced_exit(kill_all_browser_hosts);
}

}  // namespace qorvane::web
