#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/locked.hpp"
#include "base/process.hpp"
#include "net/json_rpc.hpp"
#include "tools/mcp/config.hpp"

namespace qorvane::tools {

/// One MCP server process and the connection over its standard input and output. Any thread may use it.
/// Requests throw TimeoutError, or RpcError for an error answer or a connection that has ended.
class McpSession {
 public:
  /// Starts the process with the entry's variables and only a few of ours. Throws OsError.
  explicit McpSession(const McpServerConfig& config);
  ~McpSession() { close(); }

  void initialize();
  /// From all pages of the listing.
  Json::Array list_tools();
  Json call_tool(const std::string& name, const Json& arguments, Seconds timeout);

  /// Waits until the server says that its tools have changed. False when the connection ends instead.
  bool wait_for_tool_change();
  bool connected() const { return !peer_->closed().is_set(); }
  /// How the server ended and its last words; empty while it runs.
  std::string exit_report() const;

  /// Lets the server leave on its own, then ends its whole process group.
  void close(Seconds timeout = 3s);

 private:
  /// What the server wrote to standard error last.
  using ErrorTail = Locked<std::string>;

  Child child_;
  std::shared_ptr<ErrorTail> error_tail_ = std::make_shared<ErrorTail>();
  Event errors_drained_;
  Event tools_changed_;
  std::optional<net::JsonRpcPeer> peer_;
  std::atomic<bool> closing_ = false;
};

}  // namespace qorvane::tools
