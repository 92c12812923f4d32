#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/text.hpp"

/// The command line. Its table, with the help texts, is `data/options.json`.
namespace qorvane::app {

/// A command line that is refused. `main` prints it below the usage line and exits with status 2.
QORVANE_ERROR(UsageError, ValueError);

/// An empty text means that the option was not given.
struct Options {
  bool help = false;
  bool version = false;

  /// The task to run unattended.
  std::string execute;
  /// The task was read from standard input.
  bool piped_task = false;
  /// The task that opens an interactive session.
  std::string first_message;
  bool json_output = false;
  std::string session_id;
  bool acp = false;

  std::string name;
  std::string cwd;
  std::string model;
  std::string route;
  std::string backend;
  std::string origin;
  std::string mode;
  bool plan = false;
  std::string auto_approve;
  bool yes = false;
  std::string effort;
  std::string max_loops;
  Strings config;
  std::string theme;
  bool no_color = false;
  bool verbose = false;
  std::string append_system_prompt;
  std::string append_system_prompt_file;
  std::string tools;
  std::string disallow_tools;
  std::string mcp_config;

  bool simple_prompt = false;
  bool monitor_only = false;
  bool connect = false;  ///< take a local identity for remote requests
  /// The selector of `--resume`; empty for the newest conversation.
  std::optional<std::string> resume;
  bool account_return = false;

  // Passed by a parent to a nested instance.
  int depth = 0;
  std::string agent_id;
  std::string agent_name;
  std::string agent_role;
  std::string terminal_name;
  std::string parent_terminal;
  std::string parent_agent_id;
  /// Serving a hosted application.
  std::string app;
  std::string app_state;
  std::string app_launch_id;
  std::string app_options;

  bool top_level() const { return depth == 0; }
};

/// Reads standard input when the task is "-". Throws UsageError.
Options parse_options(const Strings& arguments);
std::string usage_text();
std::string help_text();

}  // namespace qorvane::app
