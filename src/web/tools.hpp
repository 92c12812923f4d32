#pragma once

/// The model's tools of the web, the browser, saved logins, the password vault and media.
namespace qorvane::web {

void register_web_tools();
/// Ends the browsers that earlier processes left behind, and ours with every way out. At start-up.
void start_browser_housekeeping();

}  // namespace qorvane::web
