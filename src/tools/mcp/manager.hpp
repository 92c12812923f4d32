#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "tools/mcp/config.hpp"

namespace qorvane::tools {

class McpSession;

enum class McpStatus { down, connecting, up, error };
std::string_view to_string(McpStatus status);

/// A server that was connected or tried.
struct McpServerState {
  std::string name;
  McpStatus status = McpStatus::down;
  std::string last_error;
  size_t tool_count = 0;
};

struct McpConnectReport {
  std::string name;
  Outcome outcome;
};

/// Starts trusted MCP servers and offers their tools in the registry as `mcp.<server>.<tool>`.
/// Safe from any thread. Servers still running when the process exits are ended.
class McpManager {
 public:
  /// Starts the configured server, enabled or not, provided that the user has trusted it.
  Outcome connect(const std::string& name);
  /// One report for each configured server, in file order.
  std::vector<McpConnectReport> connect_all_enabled();
  Outcome disconnect(const std::string& name, Seconds timeout = 5s);
  /// Forgets every server and connects the enabled ones afresh.
  std::vector<McpConnectReport> reload();
  void shutdown();

  std::vector<McpServerState> servers() const;
  std::optional<McpServerState> server(const std::string& name) const;

 private:
  struct Server {
    McpServerState state;
    std::shared_ptr<McpSession> session;
    Seconds call_timeout{};

    McpServerState current_state() const;
  };

  Outcome start(const McpServerConfig& config);
  size_t register_tools(const McpServerConfig& config, const Json::Array& listed);
  Json call_tool(const std::string& server, const std::string& tool, const Json& arguments);

  mutable std::mutex mutex_;
  std::map<std::string, Server> servers_;
};

McpManager& mcp_manager();

}  // namespace qorvane::tools
