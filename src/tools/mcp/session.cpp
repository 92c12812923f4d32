#include "tools/mcp/session.hpp"

#include <fmt/format.h>

#include <csignal>

#include "base/sole_fd.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "foundation/version.hpp"
#include "safety/display_redaction.hpp"
#include "terminal/child_registry.hpp"

namespace qorvane::tools {
namespace {

using net::JsonRpcPeer;
using net::RpcError;

constexpr const char* protocol_version = "2025-06-18";
constexpr Seconds connect_timeout = 15s;
constexpr Seconds list_tools_timeout = 10s;
/// How long the end of a process may lag behind the end of its output.
constexpr Seconds exit_lag = 200ms;
constexpr size_t error_tail_bytes = 4096;
constexpr size_t last_words_chars = 300;

/// Nothing else of ours reaches a server: the environment is where keys are kept.
env::Map inherited_environment() {
  env::Map variables;
  for (const char* name : {"PATH", "HOME", "LANG", "LC_ALL", "TMPDIR"}) {
    if (auto value = env::find(name)) variables[name] = std::move(*value);
  }
  return variables;
}

Event keep_tail(Fd source, std::shared_ptr<Locked<std::string>> tail) {
  return run_in_background("mcp-stderr", [source = std::make_shared<Fd>(std::move(source)), tail = std::move(tail)] {
    while (const auto bytes = read_some(source->get())) {
      const auto text = tail->lock();
      *text += *bytes;
      if (text->size() > error_tail_bytes) text->erase(0, text->size() - error_tail_bytes);
    }
  });
}

JsonRpcPeer::Handlers client_handlers(const Event& tools_changed) {
  return {
      .request =
          [](const std::string& method, const Json&, const JsonRpcPeer::Responder& respond) {
            if (method != "ping") throw RpcError(RpcError::method_not_found, "Method not found");
            respond.result(Json::object());
          },
      .notification =
          [tools_changed](const std::string& method, const Json&) {
            if (method == "notifications/tools/list_changed") tools_changed.set();
          },
  };
}

}  // namespace

McpSession::McpSession(const McpServerConfig& config) {
  // Ours alone: a server that reads to the end of its input ends with us.
  SolePipe in = make_sole_pipe(PipeEnd::write);
  SolePipe out = make_sole_pipe(PipeEnd::read);
  Pipe err = make_pipe();
  Strings argv{config.command};
  argv.insert(argv.end(), config.args.begin(), config.args.end());
  child_ = spawn({.argv = argv,
                  .cwd = config.cwd,
                  .environment = inherited_environment(),
                  .extra_env = config.env,
                  .in = in.theirs.get(),
                  .out = out.theirs.get(),
                  .err = err.write.get(),
                  .group = ProcessGroup::own_session});
  terminal::child_registry::register_group(child_.pid(), "mcp-server");
  errors_drained_ = keep_tail(std::move(err.read), error_tail_);
  peer_.emplace(std::move(out.ours), std::move(in.ours), client_handlers(tools_changed_));
}

void McpSession::initialize() {
  const Json client = Json::object({{"name", "qorvane-cli"}, {"version", foundation::VERSION}});
  peer_->call(
      "initialize",
      Json::object({{"protocolVersion", protocol_version}, {"capabilities", Json::object()}, {"clientInfo", client}}),
      {.timeout = connect_timeout});
  peer_->notify("notifications/initialized");
}

Json::Array McpSession::list_tools() {
  const Deadline deadline(list_tools_timeout);
  Json::Array tools;
  Json params = Json::object();
  while (!deadline.expired()) {
    const Json page = peer_->call("tools/list", params, {.timeout = deadline.remaining()});
    tools.insert(tools.end(), page["tools"].items().begin(), page["tools"].items().end());
    if (!page["nextCursor"].truthy()) return tools;
    params.set("cursor", page["nextCursor"]);
  }
  throw TimeoutError("the list of tools does not end");
}

Json McpSession::call_tool(const std::string& name, const Json& arguments, Seconds timeout) {
  return peer_->call("tools/call",
                     Json::object({{"name", name}, {"arguments", arguments.is_null() ? Json::object() : arguments}}),
                     {.timeout = timeout});
}

bool McpSession::wait_for_tool_change() {
  Event::any_of({tools_changed_, peer_->closed()}).wait();
  tools_changed_.clear();
  return connected();
}

std::string McpSession::exit_report() const {
  const auto status = connected() ? std::nullopt : child_.wait(exit_lag);
  if (!status) return {};
  errors_drained_.wait_for(exit_lag);
  const std::string said = safety::redact_sensitive_text(strip_ansi(decode_lossy(error_tail_->get())));
  return join_present(
      {fmt::format("the server exited with status {}", *status), last_chars(collapse_spaces(said), last_words_chars)},
      ": ");
}

void McpSession::close(Seconds timeout) {
  if (closing_.exchange(true)) return;
  peer_->close();
  if (!child_.wait(timeout / 4)) child_.terminate(timeout / 4);
  child_.signal(SIGKILL);  // what the server started and left behind
  terminal::child_registry::unregister_group(child_.pid());
}

}  // namespace qorvane::tools
