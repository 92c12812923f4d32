// /app: hosted applications, each in a sub-terminal of its own whose agent serves only that application.

#include <signal.h>

#include <thread>

#include "base/hash.hpp"
#include "base/locked.hpp"
#include "base/thread.hpp"
#include "bridge/app_host.hpp"
#include "bridge/app_launcher.hpp"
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

// A manifest that failed to load never reaches the table. Its entry in problems is printed after
// either branch, so a user whose only manifest is broken sees both the hint and the reason it was
// skipped.
void list_apps(const apps::Discovery& found) {
  if (found.manifests.empty()) {
    console().print_format("[dim]No applications registered. Add a manifest to {} or ./.qorvane/apps/.[/]",
                           apps::user_manifest_dir().string());
    // The sample goes through print_text because its JSON braces would be read as placeholders by
    // print_format.
    console().print_text(
        R"(  {"name": "myapp", "description": "…", "command": "node server.js", "prompt": "…", "persistence": "none"})",
        "dim");
  } else {
    tui::Table table({{"App"}, {"Scope"}, {"Trusted"}, {"Running"}, {"Persistence"}, {"Description"}});
    for (const auto& [name, manifest] : found.manifests) {
      const bool running = apps::app_running(name);
      // Cells are parsed as markup, as the yellow and green tags show, so the name and description
      // from the manifest are escaped first.
      table.add_row({tui::escape(name), manifest.scope, apps::is_trusted(manifest) ? "yes" : "[yellow]no[/]",
                     running ? "[green]yes[/]" : "no", manifest.persistence, tui::escape(manifest.description)});
    }
    console().print(table);
  }
  for (const std::string& problem : found.problems) console().print_format("[yellow]Skipped {}[/]", problem);
}

void ask_trust(const apps::AppManifest& manifest) {
  const std::string tools = manifest.session_tools.empty() ? "(none)" : join(manifest.session_tools, ", ");
  // Zero minutes is shown as "never"; any other value is shown as its number.
  const std::string idle = manifest.session_idle_minutes == 0 ? "never" : std::to_string(manifest.session_idle_minutes);
  const std::string body = tui::markup(
      "{} ({}: {})\n{}\n\nCommand: {}\nPersistence: {}\nPer-user sessions: up to {}, tools {}, approvals {}, idle "
      "close "
      "{} min\n\nConfiguration:\n{}\n\n",
      manifest.name, manifest.scope, manifest.source, manifest.description, or_default(manifest.command, "(none)"),
      manifest.persistence, manifest.max_sessions, tools, manifest.auto_approve ? "AUTO" : "interactive", idle,
      manifest.raw.pretty());
  // The notice carries its own dim tag, so it is joined to the body before from_markup parses the
  // two as one text.
  console().print(tui::Panel(
      tui::Text::from_markup(body +
                             "[dim]Trust grants this application's token access to the normal file, shell, terminal "
                             "and agent bridge APIs. App and session agents run as your OS user and use your billing "
                             "account. Trust covers start/stop until the manifest changes.[/]"),
      "Trust application", "yellow"));
  // Nothing is stored before this answer, so declining leaves the trust state as it was.
  if (!ui::confirm_line("Trust it? [y/N] ")) return console().print("[dim]Not trusted.[/]");
  // Trust is given to the whole manifest, not to its name: is_trusted is asked with the manifest
  // too, and start refuses one that has changed since.
  apps::trust(manifest);
  console().print_format("[green]Trusted. /app start {}[/]", manifest.name);
}

// Stop and revoke need only a name and run before the manifest lookup, so they still work on an
// application whose manifest has been deleted or no longer loads. Trust and start need the
// manifest's contents and come after it.
void cmd_app(Invocation& call) {
  const std::string action = to_lower(call.subcommand("list"));
  // Manifests are discovered afresh on each call, relative to the current directory, so an edited
  // manifest counts from the next /app on.
  const apps::Discovery found = apps::discover_manifests(current_dir());
  if (action == "list") return list_apps(found);
  if (!is_one_of(action, {"start", "stop", "trust", "revoke"})) {
    return console().print_text("Usage: /app [list|start <name>|stop <name>|trust <name>|revoke <name>]", "yellow");
  }
  const std::string name = call.arg(1);
  // All four remaining actions need a name; "/app start" alone prints "Usage: /app start <name>".
  if (name.empty()) return console().print_text(fmt::format("Usage: /app {} <name>", action), "yellow");
  if (action == "stop") {
    if (apps::close_app(name)) {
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
  // Only start gets this far. The check runs on the manifest just discovered, which is the same
  // object launch_app receives below.
  if (!apps::is_trusted(manifest->second)) {
    return console().print_format(
        "[yellow]'{}' is not trusted, or its manifest changed since it was. Review it with /app trust {}.[/]", name,
        name);
  }
  apps::launch_app(manifest->second, false);
}

// Completion rows for every discovered manifest, with the scope standing in for a missing
// description. An application that runs without a manifest is not offered, but can still be
// stopped by typing its name.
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
