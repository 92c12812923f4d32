#pragma once

#include <string>

#include "base/json.hpp"
#include "bridge/app_host.hpp"

/// Starts and stops hosted applications in sub-terminals of this instance.
namespace qorvane::bridge::apps {

/// Launches the application's nested instance and reports the outcome on the console. With `wait`, the
/// runtime record it reported ("ready", "error", "exited" or "timeout"); without, {"status": "launching"}
/// while the wait goes on in the background. An application that is ready already is reported again.
/// Null when nothing was started.
Json launch_app(const AppManifest& manifest, bool wait);
/// Lets the nested instance shut down, which stops the application's processes, and closes its
/// sub-terminal. False when no sub-terminal of that name is the application's.
bool close_app(const std::string& app);
bool app_running(const std::string& app);

}  // namespace qorvane::bridge::apps
