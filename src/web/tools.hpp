#pragma once

/// The model's tools of the web, the browser, saved logins, the password vault and media.
namespace qorvane::web {

void register_web_tools();
/// Ends ours with every way out, and the browsers that earlier processes left behind: at once, or once
/// `begin_browser_reaping` is called. At start-up.
void start_browser_housekeeping(bool reap_now = true);
/// Begins ending the browsers that earlier processes left behind, unless that has begun.
void begin_browser_reaping();

}  // namespace qorvane::web
