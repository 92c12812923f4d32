/*
 * Connects configured MCP servers, registers their tools and routes tool calls back to the right
 * session. A connect passes the trust check, launches and initializes a session, publishes its
 * tools, then leaves a background watcher that republishes on change and records the end of the
 * connection. The server map is shared by all of these under one mutex, while slow session work is
 * done outside it. Because a session may be replaced during that work, its identity is checked
 * again before the map or registry is touched on its behalf.
 */
#include "tools/mcp/manager.hpp"

#include <fmt/format.h>

#include "base/thread.hpp"
#include "runtime/tool_registry.hpp"
#include "safety/trust_store.hpp"
#include "tools/mcp/session.hpp"

namespace qorvane::tools {
namespace {

using runtime::tool_error;

constexpr Seconds shutdown_timeout = 3s;

std::string source_of(const std::string& server) { return "mcp:" + server; }

runtime::Tool adapt_tool(const McpServerConfig& server, const Json& listed) {
  const std::string& name = listed["name"].str();
  // A blank description or a schema that is not an object gets a fallback. The source string is
  // what later finds this server's tools for removal.
  return {.name = fmt::format("mcp.{}.{}", server.name, name),
          .description =
              or_default(trim(listed["description"].str()), fmt::format("MCP tool {} from {}", name, server.name)),
          .schema = listed["inputSchema"].is_object() ? listed["inputSchema"] : Json::object(),
          .source = source_of(server.name),
          .capabilities = {server.capabilities.begin(), server.capabilities.end()},
          .trust_level = runtime::TrustLevel::trusted_extension};
}

// Splits a reply by block type: texts "a" and "b" plus an image give result "a\nb" and blocks
// holding the image. A key with nothing to hold is left out.
runtime::ToolResult result_from(const Json& reply) {
  Strings texts;
  Json blocks = Json::array();
  for (const Json& block : reply["content"].items()) {
    if (block["type"].str() == "text") {
      texts.push_back(block["text"].str());
    } else {
      blocks.push_back(block);
    }
  }
  const bool ok = !reply["isError"].truthy();
  Json result = Json::object({{"ok", ok}});
  if (!texts.empty()) result.set("result", join(texts, "\n"));
  if (!blocks.empty()) result.set("blocks", std::move(blocks));
  return result;
}

// The session is null when launching failed before one was returned; the error then stands alone.
std::string with_exit_report(const std::string& error, const std::shared_ptr<McpSession>& session) {
  const std::string report = session ? session->exit_report() : "";
  return report.empty() ? error : fmt::format("{} ({})", error, report);
}

}  // namespace

std::string_view to_string(McpStatus status) {
  switch (status) {
    case McpStatus::connecting:
      return "connecting";
    case McpStatus::up:
      return "up";
    case McpStatus::error:
      return "error";
    case McpStatus::down:
      break;
  }
  return "down";
}

Outcome McpManager::connect(const std::string& name) {
  Outcome unknown = Outcome::failure(fmt::format("no server '{}' in config", name));
  // Looked up before the trust check, so that an unknown name is reported as such. The second
  // lookup below can still miss, since it searches the trusted text.
  if (!find_mcp_server(name)) return unknown;
  const Path path = mcp_config_path();
  const auto trust = safety::trust::extension_status("mcp", name, path);
  if (!trust.trusted) {
    return Outcome::failure(fmt::format("MCP server '{0}' is not trusted ({1}). Review {2} and run '/mcp trust {0}'.",
                                        name, trust.reason, path.native()));
  }
  // What starts is the entry in the very bytes that were found trusted.
  const auto config = find_mcp_server(name, parse_mcp_config(trust.source));
  return config ? start(*config) : unknown;
}

std::vector<McpConnectReport> McpManager::connect_all_enabled() {
  const auto configured = load_mcp_config();
  std::vector<McpConnectReport> reports(configured.size());
  // Each task writes only its own preallocated slot, so the reports need no lock and keep file
  // order however the connects finish.
  parallel_for("mcp-connect", configured.size(), configured.size(), [&](size_t i) {
    const McpServerConfig& server = configured[i];
    reports[i] = {server.name, server.enabled ? connect(server.name) : Outcome::failure("disabled")};
  });
  return reports;
}

Outcome McpManager::start(const McpServerConfig& config) {
  // Ends an earlier session of the same name and removes its tools; failure for a name not yet
  // known is expected and ignored.
  disconnect(config.name);
  std::shared_ptr<McpSession> session;
  try {
    session = launch(config);
    session->initialize();
    const size_t accepted = publish_tools(config, session);
    run_in_background("mcp-watch", [this, config, session] { watch(config, session); });
    return Outcome::success(fmt::format("connected ({} tools)", accepted));
  } catch (const std::exception& error) {
    const std::string message = with_exit_report(describe(error), session);
    record_failure(config.name, session, message);
    return Outcome::failure(message);
  }
}

std::shared_ptr<McpSession> McpManager::launch(const McpServerConfig& config) {
  const std::lock_guard lock(mutex_);
  Server& server = servers_[config.name];
  // Replaces the whole entry, which clears the error and tool count of an earlier attempt.
  server = {.state = {.name = config.name, .status = McpStatus::connecting}, .call_timeout = config.call_timeout};
  server.session = std::make_shared<McpSession>(config);
  return server.session;
}

size_t McpManager::publish_tools(const McpServerConfig& config, const std::shared_ptr<McpSession>& session) {
  const Json::Array listed = session->list_tools();
  const std::lock_guard lock(mutex_);
  // The listing above ran unlocked, so the session may be gone by now. From here the lock is held
  // through the registry work, as it is in disconnect, so no tools can be added for a session
  // after its disconnect has removed them.
  Server* server = served_by(config.name, session);
  if (!server) throw Error("disconnected meanwhile");

  auto& registry = runtime::get_registry();
  std::set<std::string> accepted;
  for (const Json& entry : listed) {
    runtime::Tool tool = adapt_tool(config, entry);
    tool.invoke = [this, name = config.name, remote = entry["name"].str()](const Json& args, runtime::ToolCtx&) {
      return call_tool(name, remote, args);
    };
    std::string name = tool.name;
    // If a listing names a tool twice, the first entry is kept. The name was copied beforehand
    // because the tool is moved into the registry.
    if (!accepted.contains(name) && registry.register_tool(std::move(tool))) accepted.insert(std::move(name));
  }
  // Removes this server's leftovers: if it had a and b and now lists b and c, a goes. Tools from
  // other sources are not touched.
  for (const auto& tool : registry.list()) {
    if (tool->source == source_of(config.name) && !accepted.contains(tool->name)) registry.unregister(tool->name);
  }
  server->state.status = McpStatus::up;
  server->state.tool_count = listed.size();
  return accepted.size();
}

void McpManager::watch(const McpServerConfig& config, const std::shared_ptr<McpSession>& session) {
  while (session->wait_for_tool_change())
    best_effort("publish the tools of an MCP server", [&] { publish_tools(config, session); });
  // After a deliberate disconnect the map no longer holds this session, so the state stays down
  // and does not turn into an error.
  record_failure(config.name, session, with_exit_report("connection closed", session));
}

void McpManager::record_failure(const std::string& name, const std::shared_ptr<McpSession>& session,
                                std::string error) {
  {
    const std::lock_guard lock(mutex_);
    // A late failure of a replaced session must not overwrite its successor's state. Storing the
    // error also drops the map's reference to the session, which is then closed outside the lock.
    if (Server* server = served_by(name, session)) {
      *server = {.state = {.name = name, .status = McpStatus::error, .last_error = std::move(error)}};
    }
  }
  if (session) session->close();
}

McpManager::Server* McpManager::served_by(const std::string& name, const std::shared_ptr<McpSession>& session) {
  const auto server = servers_.find(name);
  return server != servers_.end() && server->second.session == session ? &server->second : nullptr;
}

Json McpManager::call_tool(const std::string& name, const std::string& tool, const Json& arguments) {
  // Copied under the lock so that a long call does not block other users of the map, and so that
  // the session stays alive if it is disconnected meanwhile. An unknown name leaves the default
  // status, down, and gets the same answer as a closed server.
  Server server;
  {
    const std::lock_guard lock(mutex_);
    if (const auto known = servers_.find(name); known != servers_.end()) server = known->second;
  }
  if (server.state.status != McpStatus::up) return tool_error(fmt::format("server '{}' is not connected", name));
  try {
    return result_from(server.session->call_tool(tool, arguments, server.call_timeout));
  } catch (const TimeoutError&) {
    return tool_error(fmt::format("timeout after {}s", format_double(server.call_timeout.count())));
  }
}

Outcome McpManager::disconnect(const std::string& name, Seconds timeout) {
  std::shared_ptr<McpSession> session;
  {
    const std::lock_guard lock(mutex_);
    const auto known = servers_.find(name);
    if (known == servers_.end()) return Outcome::failure(fmt::format("no server '{}'", name));
    runtime::get_registry().unregister_source(source_of(name));
    // The entry stays, listed as down, but loses its session, which makes served_by fail for a
    // watcher or publish still running. Closing waits until the lock is released because it may
    // take up to the timeout.
    session = std::exchange(known->second, {.state = {.name = name}}).session;
  }
  if (session) session->close(timeout);
  return Outcome::success("disconnected");
}

std::vector<McpConnectReport> McpManager::reload() {
  // Must come before the clear, which would otherwise discard the names and sessions that shutdown
  // needs.
  shutdown();
  {
    const std::lock_guard lock(mutex_);
    servers_.clear();
  }
  return connect_all_enabled();
}

void McpManager::shutdown() {
  // Works from a snapshot because disconnect takes the mutex itself. Closing in parallel keeps one
  // slow server from delaying the start of the others' closing.
  const auto known = servers();
  parallel_for("mcp-close", known.size(), known.size(), [&](size_t i) { disconnect(known[i].name, shutdown_timeout); });
}

std::vector<McpServerState> McpManager::servers() const {
  const std::lock_guard lock(mutex_);
  std::vector<McpServerState> states;
  for (const auto& [name, server] : servers_) states.push_back(server.state);
  return states;
}

std::optional<McpServerState> McpManager::server(const std::string& name) const {
  const std::lock_guard lock(mutex_);
  const auto known = servers_.find(name);
  if (known == servers_.end()) return std::nullopt;
  return known->second.state;
}

McpManager& mcp_manager() {
  static McpManager manager;
  return manager;
}

}  // namespace qorvane::tools
