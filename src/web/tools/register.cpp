#include "base/exit.hpp"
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

void start_browser_housekeeping() {
  const Event reaped = run_in_background("browser-reaper", [] { reap_orphaned_browsers(); });
  at_exit([reaped] {
    reaped.wait_for(3s);
    close_all_browser_sessions();
  });
  at_forced_exit(kill_all_browser_hosts);
}

}  // namespace qorvane::web
