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
  };

  Outcome start(const McpServerConfig& config);
  std::shared_ptr<McpSession> launch(const McpServerConfig& config);
  /// Makes the registry match what the session's server lists now. Returns how many tools it accepted.
  size_t publish_tools(const McpServerConfig& config, const std::shared_ptr<McpSession>& session);
  /// Follows changes of the server's tools until its connection ends.
  void watch(const McpServerConfig& config, const std::shared_ptr<McpSession>& session);
  void record_failure(const std::string& name, const std::shared_ptr<McpSession>& session, std::string error);
  /// Null once that session has been replaced or closed. Needs the lock held.
  Server* served_by(const std::string& name, const std::shared_ptr<McpSession>& session);
  Json call_tool(const std::string& name, const std::string& tool, const Json& arguments);

  mutable std::mutex mutex_;
  std::map<std::string, Server> servers_;
};

McpManager& mcp_manager();

}  // namespace qorvane::tools
