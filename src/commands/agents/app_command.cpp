// /app: hosted applications, each in a sub-terminal of its own whose agent serves only that application.

#include <signal.h>

#include <thread>

#include "base/hash.hpp"
#include "base/locked.hpp"
#include "base/thread.hpp"
#include "bridge/app_host.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "runtime/terminals.hpp"
#include "terminal/sub_terminal.hpp"
#include "tui/console.hpp"
#include "tui/markup.hpp"
#include "tui/panel.hpp"
#include "tui/table.hpp"
#include "tui/text.hpp"
#include "ui/line_input.hpp"

namespace qorvane::commands {
namespace {

namespace apps = bridge::apps;
using tui::console;

struct Launch {
  Path state_dir;
  std::string launch_id;
};
Locked<std::map<std::string, Launch>>& launches() {
  static Locked<std::map<std::string, Launch>> records;
  return records;
}

bool is_this_apps(const runtime::TerminalPtr& terminal, const std::string& app) {
  return terminal && apps::is_app_terminal(terminal->command, app);
}

bool alive(const runtime::TerminalPtr& terminal) {
  return terminal && terminal->session && terminal->session->is_alive();
}

std::string exit_tail(const runtime::SessionPtr& session) {
  Strings lines;
  for (const std::string& line : split_lines(strip_ansi(session->full_output()))) {
    if (!trim(line).empty()) lines.push_back(trim_right(line, "\r"));
  }
  const size_t from = lines.size() > 25 ? lines.size() - 25 : 0;
  const std::string tail = join(std::span(lines).subspan(from), "\n");
  return tail.size() > 4000 ? tail.substr(tail.size() - 4000) : tail;
}

void report(const std::string& app, const Json& runtime) {
  const std::string status = runtime["status"].str();
  if (status == "ready") {
    std::string body = tui::markup("[green]{} is running in sub-terminal {}[/]", app, app);
    if (runtime["mode"].str() == "app") {
      body += runtime["app_url"].str().empty() ? "\n[dim]Project URL: not configured — set app_url in the manifest.[/]"
                                               : tui::markup("\nProject URL: {}", runtime["app_url"].str());
    }
    if (!runtime["url"].str().empty()) body += tui::markup("\nBridge API: {}", runtime["url"].str());
    if (!runtime["open_url"].str().empty()) body += tui::markup("\nBridge login: {}", runtime["open_url"].str());
    if (!runtime["log"].str().empty()) body += tui::markup("\nApp log: {}", runtime["log"].str());
    body += tui::markup(
        "\n[dim]It has its own agent and its own conversation. /t opens the terminal list; /app stop {} closes it.[/]",
        app);
    return console().print(tui::Panel(tui::Text::from_markup(body), app, "green"));
  }
  if (status == "error") {
    console().print_format("[red]{} could not start in sub-terminal {}: {}[/]", app, app,
                           or_default(runtime["message"].str(), "unknown error"));
    return console().print("[dim]/t to look at the sub-terminal; running the command again replaces it.[/]");
  }
  if (status == "exited") {
    const int64_t code = runtime["returncode"].as_int(-1);
    console().print_format("[red]Sub-terminal {} exited before {} was ready{}.[/]", app, app,
                           code == -1 ? "" : fmt::format(" (exit code {})", code));
    if (const std::string tail = runtime["output_tail"].str(); !tail.empty()) {
      console().print(tui::Panel(tui::Text(tail), "Last output of the sub-terminal", "red"));
    }
    return;
  }
  console().print_format("[yellow]{} is not ready after waiting; /t to look at sub-terminal {}.[/]", app, app);
}

/// Starts the nested instance that serves `app`, registered under the application's marker command.
std::pair<runtime::SessionPtr, std::string> spawn_app_terminal(const std::string& app, const Path& directory,
                                                               const Json& state, const Json& options) {
  const std::string launch_id = random_hex(16);
  apps::clear_runtime(directory);
  const std::string command = terminal::build_connected_subterminal_cmd({
      .terminal_name = app,
      .parent_terminal = "term0",
      .terminal_id = state["terminal_id"].str(),
      .extra_args = {"--app", app, "--app-state", directory.string(), "--app-launch-id", launch_id, "--app-options",
                     options.dump({.compact = true, .ascii = true})},
      .depth = 1,
  });
  runtime::SessionPtr session = terminal::start_sub_terminal(command);
  std::this_thread::sleep_for(100ms);
  if (!session->is_alive()) throw Error(fmt::format("could not start sub-terminal '{}'", app));
  session->read_output(100ms);
  try {
    runtime::register_terminal({.session = session,
                                .command = apps::terminal_command(app),
                                .depth = 0,
                                .name = app,
                                .parent_terminal = "term0"});
  } catch (const std::exception& error) {
    session->close();
    throw Error(fmt::format("could not register sub-terminal '{}': {}", app, error.what()));
  }
  return {session, launch_id};
}

void launch(const apps::AppManifest& manifest) {
  const std::string& app = manifest.name;
  if (const runtime::TerminalPtr existing = runtime::get_terminal(app)) {
    if (!is_this_apps(existing, app)) {
      if (alive(existing)) {
        return console().print_format(
            "[red]A terminal named {} already exists and is not {}'s. /terminate {} first.[/]", app, app, app);
      }
      runtime::unregister_terminal(app);
    } else {
      std::optional<Launch> recorded;
      if (const auto records = launches().lock(); records->contains(app)) recorded = records->at(app);
      const Json runtime = recorded ? apps::read_runtime(recorded->state_dir) : Json::object();
      const bool current = recorded && runtime["launch_id"].str() == recorded->launch_id;
      const std::string status = current ? runtime["status"].str() : std::string();
      if (alive(existing) && status == "ready") return report(app, runtime);
      if (alive(existing) && status != "error") {
        return console().print_format("[dim]{} is still starting in sub-terminal {}.[/]", app, app);
      }
      runtime::unregister_terminal(app);
      launches().lock()->erase(app);
    }
  }
  const auto [directory, state] = apps::ensure_state(app, current_dir(), manifest.persistent());
  runtime::SessionPtr session;
  std::string launch_id;
  try {
    std::tie(session, launch_id) = spawn_app_terminal(app, directory, state, Json::object());
  } catch (const std::exception& error) {
    return console().print_text(error.what(), "red");
  }
  launches().lock()->insert_or_assign(app, Launch{directory, launch_id});
  console().print_format("[dim]Starting {} in sub-terminal {} with its own agent{}…[/]", app, app,
                         manifest.persistent() ? " (login, data and conversation persist for this folder)" : "");
  run_in_background("app-launch-" + app, [app, directory, launch_id, session] {
    Json runtime = apps::wait_runtime(directory, launch_id, 90s, [session] { return session->is_alive(); });
    if (runtime["status"].str() == "exited") {
      best_effort([&] { runtime.set("returncode", session->returncode()); });
      best_effort([&] { runtime.set("output_tail", exit_tail(session)); });
    }
    report(app, runtime);
  });
}

/// Lets the nested instance shut down by itself, which stops its application's processes, then closes it.
bool close_app(const std::string& app) {
  const runtime::TerminalPtr terminal = runtime::get_terminal(app);
  if (!is_this_apps(terminal, app)) return false;
  if (const runtime::SessionPtr session = terminal->session; session && session->is_alive() && session->pid() > 0) {
    ::kill(session->pid(), SIGTERM);
    for (int i = 0; i < 80 && session->is_alive(); ++i) std::this_thread::sleep_for(100ms);
  }
  runtime::unregister_terminal(app);
  launches().lock()->erase(app);
  return true;
}

void list_apps(const apps::Discovery& found) {
  if (found.manifests.empty()) {
    console().print_format("[dim]No applications registered. Add a manifest to {} or ./.qorvane/apps/.[/]",
                           apps::user_manifest_dir().string());
    console().print_text(
        R"(  {"name": "myapp", "description": "…", "command": "node server.js", "prompt": "…", "persistence": "none"})",
        "dim");
  } else {
    tui::Table table({{"App"}, {"Scope"}, {"Trusted"}, {"Running"}, {"Persistence"}, {"Description"}});
    for (const auto& [name, manifest] : found.manifests) {
      const runtime::TerminalPtr terminal = runtime::get_terminal(name);
      const bool running = is_this_apps(terminal, name) && alive(terminal);
      table.add_row({tui::escape(name), manifest.scope, apps::is_trusted(manifest) ? "yes" : "[yellow]no[/]",
                     running ? "[green]yes[/]" : "no", manifest.persistence, tui::escape(manifest.description)});
    }
    console().print(table);
  }
  for (const std::string& problem : found.problems) console().print_format("[yellow]Skipped {}[/]", problem);
}

void ask_trust(const apps::AppManifest& manifest) {
  const std::string tools = manifest.session_tools.empty() ? "(none)" : join(manifest.session_tools, ", ");
  const std::string idle = manifest.session_idle_minutes == 0 ? "never" : std::to_string(manifest.session_idle_minutes);
  const std::string body = tui::markup(
      "{} ({}: {})\n{}\n\nCommand: {}\nPersistence: {}\nPer-user sessions: up to {}, tools {}, approvals {}, idle "
      "close "
      "{} min\n\nConfiguration:\n{}\n\n",
      manifest.name, manifest.scope, manifest.source, manifest.description, or_default(manifest.command, "(none)"),
      manifest.persistence, manifest.max_sessions, tools, manifest.auto_approve ? "AUTO" : "interactive", idle,
      manifest.raw.pretty());
  console().print(tui::Panel(
      tui::Text::from_markup(body +
                             "[dim]Trust grants this application's token access to the normal file, shell, terminal "
                             "and agent bridge APIs. App and session agents run as your OS user and use your billing "
                             "account. Trust covers start/stop until the manifest changes.[/]"),
      "Trust application", "yellow"));
  const std::string answer = to_lower(trim(ui::safe_input_line("Trust it? [y/N] ").value_or("")));
  if (answer != "y" && answer != "yes") return console().print("[dim]Not trusted.[/]");
  apps::trust(manifest);
  console().print_format("[green]Trusted. /app start {}[/]", manifest.name);
}

void cmd_app(Invocation& call) {
  const std::string action = to_lower(call.subcommand("list"));
  const apps::Discovery found = apps::discover_manifests(current_dir());
  if (action == "list") return list_apps(found);
  if (!is_one_of(action, {"start", "stop", "trust", "revoke"})) {
    return console().print_text("Usage: /app [list|start <name>|stop <name>|trust <name>|revoke <name>]", "yellow");
  }
  const std::string name = call.arg(1);
  if (name.empty()) return console().print_text(fmt::format("Usage: /app {} <name>", action), "yellow");
  if (action == "stop") {
    if (close_app(name)) {
      return console().print_format("[yellow]Application {} stopped (sub-terminal, agent and its process).[/]", name);
    }
    return console().print_format("[dim]'{}' is not running.[/]", name);
  }
  if (action == "revoke") {
    if (apps::revoke(name)) return console().print_format("[yellow]Trust for {} revoked.[/]", name);
    return console().print_format("[dim]'{}' was not trusted.[/]", name);
  }
  const auto manifest = found.manifests.find(name);
  if (manifest == found.manifests.end()) {
    return console().print_format("[red]No application named '{}'. /app list[/]", name);
  }
  if (action == "trust") return ask_trust(manifest->second);
  if (!apps::is_trusted(manifest->second)) {
    return console().print_format(
        "[yellow]'{}' is not trusted, or its manifest changed since it was. Review it with /app trust {}.[/]", name,
        name);
  }
  launch(manifest->second);
}

Candidates manifest_names() {
  Candidates names;
  for (const auto& [name, manifest] : apps::discover_manifests(current_dir()).manifests) {
    names.push_back({name, or_default(manifest.description, manifest.scope)});
  }
  return names;
}

}  // namespace

void register_app_command() {
  register_command("/app", {cmd_app, {{"start|stop|trust|revoke", cached_candidates(manifest_names)}}});
}

}  // namespace qorvane::commands
