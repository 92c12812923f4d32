#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

/// The user's list of MCP servers, `mcp.json`.
namespace qorvane::tools {

struct McpServerConfig {
  std::string name;
  std::string command;
  Strings args;
  env::Map env;
  std::string cwd;  ///< empty: the program's own
  bool enabled = true;
  Seconds call_timeout = 120s;
  Strings capabilities;
};

/// The account's file, unless `set_mcp_config_path` chose another for this run.
Path mcp_config_path();
void set_mcp_config_path(const Path& path);

/// The valid entries in file order. A file that is missing, malformed or not private has none.
std::vector<McpServerConfig> load_mcp_config();
/// As `load_mcp_config`, from the file's text.
std::vector<McpServerConfig> parse_mcp_config(std::string_view text);
std::optional<McpServerConfig> find_mcp_server(std::string_view name,
                                               const std::vector<McpServerConfig>& servers = load_mcp_config());
/// Writes an example file where there is none. On success the message is its path.
Outcome write_mcp_template_config();

}  // namespace qorvane::tools
