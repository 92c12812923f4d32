// /mcp: the user's MCP servers.

#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/replies.hpp"
#include "commands/settings/tool_listing.hpp"
#include "runtime/tool_registry.hpp"
#include "safety/trust_store.hpp"
#include "tools/mcp/config.hpp"
#include "tools/mcp/manager.hpp"
#include "tui/screen.hpp"
#include "ui/question.hpp"
#include "ui/select_dialog.hpp"

namespace qorvane::commands {
namespace {

namespace trust = safety::trust;
using tools::mcp_manager;
using tools::McpServerConfig;
using tui::console;

constexpr std::string_view trust_kind = "mcp";

void print_server(const McpServerConfig& server) {
  const auto state = mcp_manager().server(server.name);
  const bool up = state && state->status == tools::McpStatus::up;
  const std::string status = state            ? fmt::format("{}, {} tools", to_string(state->status), state->tool_count)
                             : server.enabled ? "not connected"
                                              : "disabled";
  console().print("  " +
                  tui::styled(server.name, up      ? "green"
                                           : state ? "yellow"
                                                   : "dim") +
                  tui::markup(" ({}) [dim]{}[/]", status, server.command));
  if (state && !up && !state->last_error.empty()) console().print_format("    [red]{}[/]", state->last_error);
}

void list_servers() {
  const auto servers = tools::load_mcp_config();
  std::ranges::for_each(servers, print_server);
  if (!servers.empty()) return;
  console().print_format("[dim]No servers in {}\nCreate one with: /mcp init[/]", tools::mcp_config_path());
}

void print_unknown(const std::string& name) { console().print_format("[red]Unknown MCP server: {}[/]", name); }

bool user_trusts(const McpServerConfig& server, const std::string& sha256) {
  if (!tui::stdin_is_terminal()) return false;
  Strings argv = server.args;
  argv.insert(argv.begin(), server.command);
  Strings variables;
  for (const auto& [name, value] : server.env) variables.push_back(name);
  const std::string body =
      fmt::format("Server: {}\nCommand: {}\nCWD: {}\nExplicit env keys: {}\nCapabilities: {}\nConfig SHA-256: {}",
                  server.name, Json(argv).literal(), or_default(server.cwd, current_dir().native()),
                  Json(variables).literal(), Json(server.capabilities).literal(), or_default(sha256, "unavailable"));
  return ui::confirm({.title = "Trust MCP server process",
                      .body = body,
                      .question = "Trust this server at the current config hash?",
                      .waits_for_answer = true});
}

void trust_server(const std::string& name, const Invocation& call) {
  if (!tools::find_mcp_server(name)) return print_unknown(name);
  // The entry that is shown comes from the very bytes that the approval will cover.
  const auto status = trust::extension_status(trust_kind, name, tools::mcp_config_path());
  const auto server = tools::find_mcp_server(name, tools::parse_mcp_config(status.source));
  if (!call.has_flag("--yes") && !(server && user_trusts(*server, status.sha256))) {
    return console().print("[yellow]MCP server not trusted.[/]");
  }
  console().print_format("[green]Trusted MCP server {} at {}…[/]", name,
                         trust::trust_extension(status).sha256.substr(0, 16));
}

void revoke_server(const std::string& name, const Invocation& /*call*/) {
  if (!tools::find_mcp_server(name)) return print_unknown(name);
  mcp_manager().disconnect(name);
  console().print(trust::revoke_extension(trust_kind, name) ? "[green]MCP trust revoked.[/]"
                                                            : "[dim]MCP server was not trusted.[/]");
}

void list_server_tools(const std::string& name, const Invocation& /*call*/) {
  auto offered = runtime::get_registry().list();
  std::erase_if(offered, [&](const runtime::ToolPtr& tool) { return tool->source != "mcp:" + name; });
  if (offered.empty()) console().print_format("[dim]No tools for mcp:{} (not connected?)[/]", name);
  print_tools(offered);
}

void report(const std::string& name, const Outcome& outcome, std::string_view failure_style = "red") {
  console().print_text(name + ": " + outcome.message, outcome ? "green" : failure_style);
}

/// A subcommand that acts on one server, which is named or picked.
struct ServerAction {
  std::string_view name;
  const char* picker_title;
  void (*run)(const std::string& server, const Invocation& call);
  bool (*offers)(const McpServerConfig& server) = [](const McpServerConfig&) { return true; };
};

constexpr ServerAction server_actions[] = {
    {"trust", "Trust MCP Server", trust_server},
    {"revoke", "Revoke MCP Server", revoke_server},
    {"tools", "View MCP Tools", list_server_tools},
    {"connect", "Connect MCP Server",
     [](const std::string& name, const Invocation&) { report(name, mcp_manager().connect(name)); },
     [](const McpServerConfig& server) { return server.enabled; }},
    {"disconnect", "Disconnect MCP Server",
     [](const std::string& name, const Invocation&) { report(name, mcp_manager().disconnect(name)); },
     [](const McpServerConfig& server) { return mcp_manager().server(server.name).has_value(); }},
};

/// Empty when none was picked, with the reason shown.
std::string pick_server(const ServerAction& action) {
  auto servers = tools::load_mcp_config();
  std::erase_if(servers, std::not_fn(action.offers));
  if (servers.empty()) {
    console().print("[dim]No MCP server to choose from. /mcp lists them.[/]");
    return "";
  }
  const auto describe = [](const McpServerConfig& server) {
    const auto state = mcp_manager().server(server.name);
    return ui::Choice{tui::escape(server.name),
                      tui::markup("{} · {}", state ? to_string(state->status) : "offline", server.command)};
  };
  const auto chosen = ui::choose_record(servers, action.picker_title, describe, {.search = true});
  if (!chosen) console().print("[dim]MCP server selection cancelled.[/]");
  return chosen ? chosen->name : "";
}

void write_template() {
  const Outcome written = tools::write_mcp_template_config();
  print_outcome(written);
  if (written) console().print("[dim]Edit the file, enable a server, then /mcp reload[/]");
}

void reload_servers() {
  for (const auto& [name, outcome] : mcp_manager().reload()) report(name, outcome, "yellow");
}

void cmd_mcp(Invocation& call) {
  const std::string word = call.subcommand("list");
  if (word == "list") return list_servers();
  if (word == "reload") return reload_servers();
  if (word == "init") return write_template();
  if (word == "config") return console().print_text(tools::mcp_config_path().native());
  const ServerAction* action = std::ranges::find(server_actions, word, &ServerAction::name);
  if (action == std::end(server_actions)) {
    throw SlashCommandUsageError(
        "Usage: /mcp {list|trust <n>|revoke <n>|connect <n>|disconnect <n>|reload|tools <n>|init|config}");
  }
  const std::string server = call.args.size() > 1 ? call.args[1] : pick_server(*action);
  if (!server.empty()) action->run(server, call);
}

Candidates server_names() {
  Candidates rows;
  for (const auto& server : tools::load_mcp_config())
    rows.push_back({server.name, or_default(server.command, "MCP server")});
  return rows;
}

}  // namespace

void register_mcp_command() {
  register_command(
      "/mcp",
      {cmd_mcp, {{"trust|revoke|connect|disconnect|tools", cached_candidates(server_names)}, {"trust *", yes_flag()}}});
}

}  // namespace qorvane::commands
