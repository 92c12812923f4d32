#pragma once

#include <string>

#include "base/json.hpp"
#include "bridge/app_host.hpp"
#include "runtime/shell_session.hpp"

/// Starts and stops hosted applications in sub-terminals of this instance.
namespace qorvane::bridge::apps {

struct AppTerminal {
  std::string name;  ///< of the sub-terminal
  std::string app;
  Path directory;  ///< the launch state folder
  Json state;
  Json options = Json::object();
  int depth = 1;
  std::vector<std::pair<std::string, std::string>> env;
  Path cwd;
  std::optional<bool> use_tmux;
};
/// Starts a nested instance for an application or one of its sessions, registered under the marker
/// command. Returns it with its launch id. Throws Error with a message fit to show.
std::pair<runtime::SessionPtr, std::string> spawn_app_terminal(const AppTerminal& spec);

/// Launches the application's nested instance and reports the outcome on the console. With `wait`, the
/// runtime record it reported ("ready", "error", "exited" or "timeout"); without, {"status": "launching"}
/// while the wait goes on in the background. An application that is ready already is reported again.
/// Null when nothing was started. With `open_page`, a first report of "ready" also opens the application's
/// page, or else the bridge's login page, in the user's browser when there is a graphical one.
Json launch_app(const AppManifest& manifest, bool wait, bool open_page = false);
/// Whether a browser can show a page to the user here: a desktop session or a browser named in `BROWSER`.
bool can_open_graphical_browser();
/// Opens `app_url` of a ready runtime record, else its `open_url`, through the program's one browser opener.
/// False when there is no graphical browser, no address, or the opener failed.
bool open_app_page(const Json& runtime);
/// Lets the nested instance shut down, which stops the application's processes, and closes its
/// sub-terminal. False when no sub-terminal of that name is the application's.
bool close_app(const std::string& app);
bool app_running(const std::string& app);

}  // namespace qorvane::bridge::apps
