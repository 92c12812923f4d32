#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

/// Hosted applications: their manifests and trust, their launch state across launches, the runtime
/// file through which a nested instance reports that it serves, and the application's own process.
namespace qorvane::bridge::apps {

inline constexpr std::string_view terminal_command_prefix = "qorvane-cli app:";
inline constexpr std::string_view persistence_none = "none";
inline constexpr std::string_view persistence_workspace = "workspace";

/// The kinds that an application, and one user's session, may send through its bridge.
const std::set<std::string>& app_allowed_kinds();
const std::set<std::string>& session_allowed_kinds();

struct AppManifest {
  std::string name;
  std::string description;
  std::string command;
  std::string prompt;
  std::string persistence = "none";
  std::optional<int> port;
  std::string app_url;
  Strings session_tools{"shell.exec"};
  bool auto_approve = false;
  int max_sessions = 10;
  int session_idle_minutes = 30;
  Json agent = Json::object();
  Json agents = Json::array();
  Json terminals = Json::array();
  std::string scope = "user";
  std::string source;
  Json raw = Json::object();

  bool persistent() const { return persistence == persistence_workspace; }
  /// Of the content and of where it lives: the same file moved, or one key changed, is another application.
  std::string digest() const;
};

// Paths
Path state_root();
Path user_manifest_dir();
Path project_manifest_dir(const Path& cwd);
std::string workspace_key(const Path& root);
Path state_dir(const std::string& app, const Path& root);
std::string terminal_command(const std::string& app);
bool is_app_terminal(const std::string& command, const std::string& app);

// Launch state and runtime file
Json load_state(const Path& directory);
void save_state(const Path& directory, const Json& data);
Json update_state(const Path& directory, const Json& fields);
std::pair<Path, Json> ensure_state(const std::string& app, const Path& root, bool persistent);
void write_runtime(const Path& directory, const std::string& launch_id, const Json& fields);
Json read_runtime(const Path& directory);
void clear_runtime(const Path& directory);
/// The runtime record of that launch once it is "ready" or "error"; {"status": "exited"} once `alive`
/// says no, {"status": "timeout"} at the deadline.
Json wait_runtime(const Path& directory, const std::string& launch_id, Seconds timeout = 45s,
                  const std::function<bool()>& alive = {}, Seconds poll = 250ms);

// Manifests and trust
/// The manifest, or the first reason it is refused.
std::pair<std::optional<AppManifest>, std::string> parse_manifest(const Json& data, const std::string& source,
                                                                  const std::string& scope = "user");
std::string validate_tool_names(const Json& value);
std::string validate_topology(const Json& data);
struct Discovery {
  std::map<std::string, AppManifest> manifests;
  Strings problems;
};
/// User scope first, then the project's, which shadows it. Never throws.
Discovery discover_manifests(const Path& cwd);
bool is_trusted(const AppManifest& manifest);
void trust(const AppManifest& manifest);
bool revoke(const std::string& name);

// Per-user sessions
/// [A-Za-z0-9._-]{1,64}, and neither "." nor "..".
bool is_session_user(std::string_view user);
std::string session_terminal_name(const std::string& app, const std::string& user);
/// The (home, work) folders of one user's session, created owner-only: kept per user when persistent,
/// fresh for each session otherwise.
std::pair<Path, Path> session_dirs(const Path& app_state_dir, const std::string& user, bool persistent);
/// Lets a session reach the gateway as the operator's account, and shows it nothing else of the operator's
/// home: with an account bound, records the sign-in and a copy of the backends in the session home's own
/// account store (owner-only files); else links the two files.
void link_credentials(const Path& home);
/// Removes a non-persistent session's folder; a persistent user's folder is never removed.
void remove_session_dir(const Path& home);

// The application this process hosts
struct ActiveApp {
  std::string name;
  std::string prompt;
  std::string session_user;
};
void activate(const std::string& name, const std::string& prompt, const std::string& session_user = {});
std::optional<ActiveApp> active_app();
/// The block for the system prompt; empty when no application is active.
std::string render_prompt_section();

// The application's own process
/// Runs `command` through /bin/sh in `cwd`, input from /dev/null, output appended to `log_path`, in a session of
/// its own. What runs in its group ends once this process has gone, however it ends. Throws OsError.
pid_t spawn_app_process(const std::string& command, const Path& cwd,
                        const std::map<std::string, std::string>& env_extra, const Path& log_path);
/// SIGTERM to every child's group, then SIGKILL to those still there when one shared deadline passes.
void stop_app_processes(Seconds timeout = 3s);

}  // namespace qorvane::bridge::apps
