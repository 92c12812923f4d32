#pragma once

#include <optional>
#include <string>

#include "base/json.hpp"
#include "bridge/app_host.hpp"
#include "runtime/shell_session.hpp"

/// Starts and stops hosted applications in sub-terminals of this instance.
namespace qorvane::bridge::apps {

/// The key of the launch options that holds the tools beyond which no agent of the instance may go.
inline constexpr std::string_view tool_limit_key = "tool_limit";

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
/// Null when nothing was started. With a `tool_limit`, no agent of the instance, nor of the sessions it
/// opens, may use a tool beyond it.
Json launch_app(const AppManifest& manifest, bool wait, const std::optional<Strings>& tool_limit = std::nullopt);
/// Lets the nested instance shut down, which stops the application's processes, and closes its
/// sub-terminal. False when no sub-terminal of that name is the application's.
bool close_app(const std::string& app);
bool app_running(const std::string& app);

}  // namespace qorvane::bridge::apps
