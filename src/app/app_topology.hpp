#pragma once

#include <functional>
#include <string>

#include "base/json.hpp"
#include "bridge/app_host.hpp"
#include "runtime/agent_info.hpp"
#include "runtime/shell_session.hpp"

/// What a hosted application's manifest sets up in the instance that serves it: the primary agent's
/// profile, the terminals it declares and the child agents, each stationed where the manifest says.
namespace qorvane::app {

/// Starts the session of one declared terminal; throws what went wrong.
using TerminalStarter = std::function<runtime::SessionPtr(const Json& spec)>;

/// Undoes `configure_runtime`: the agents it made, then its terminals, each newest first, then the
/// primary's profile, model and provider as they were. Running it twice does nothing more.
class TopologyRollback {
 public:
  void operator()();

 private:
  friend TopologyRollback configure_runtime(const bridge::apps::AppManifest&, const TerminalStarter&, bool);
  bool armed_ = false;
  runtime::EmployeeProfile profile_;
  std::string model_;
  std::string provider_;
  Strings agents_;
  Strings terminals_;
};

/// Applies the manifest. Throws Error with the reason after undoing what it had done.
TopologyRollback configure_runtime(const bridge::apps::AppManifest& manifest, const TerminalStarter& create_terminal,
                                   bool session = false);

/// A declared terminal on a background pseudo-terminal: its command, else the user's shell, run in its
/// `cwd` when it names one, so that this process's own working folder never changes.
runtime::SessionPtr start_manifest_terminal(const Json& spec);

/// The primary's allowed tools as the session panel shows them: joined by ", ", or "all".
std::string primary_tools_shown();

}  // namespace qorvane::app
