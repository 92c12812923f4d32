// /version (/v, /update): the version, the check for a newer one, the update and the restart into it.

#include "foundation/version.hpp"

#include "commands/families.hpp"
#include "commands/organisation.hpp"
#include "commands/registry.hpp"
#include "commands/restart.hpp"
#include "extensions/update/updater.hpp"
#include "tui/console.hpp"
#include "tui/markup.hpp"

namespace qorvane::commands {
namespace {

namespace update = extensions::update;
using tui::console;

// Given to the updater as its progress callback. The text is read as markup, so whoever calls it
// has to escape foreign text.
void log_line(const std::string& markup) { console().print(markup); }

// Explains why a checkout is left alone and changes nothing itself; it is reached when files
// differ and --overwrite-local was not given.
void list_checkout_changes(const update::Installation& installed, size_t count, const std::string& remote,
                           const std::vector<std::pair<std::string, std::string>>& changed) {
  console().print_format("[yellow]{} is a git checkout — not updating it from the release.[/]",
                         installed.source_root.native());
  console().print_format("[dim]These {} file(s) differ from v{}; applying the release would overwrite them:[/]", count,
                         remote);
  // At most 20 names are printed and the rest are counted: with 23 changed files, 20 lines are
  // followed by "… and 3 more".
  for (size_t index = 0; index < std::min<size_t>(20, changed.size()); ++index) {
    console().print_format("[dim]  {}[/]", changed[index].first);
  }
  if (changed.size() > 20) console().print_format("[dim]  … and {} more[/]", changed.size() - 20);
  console().print(
      "[dim]Update this checkout with git pull. To overwrite it with the release anyway: [bold]/v update "
      "--overwrite-local[/bold] — that one keeps a copy of the replaced files under .qorvane-update-backup/.[/]");
}

// Runs after the version test in version_and_update. A return without a restart means that the
// running program stays in use.
void run_update(Invocation& call, const Json& manifest, const std::string& remote, bool overwrite_local) {
  const update::Installation installed = update::installation();
  // A binary install is replaced as a whole, so neither the manifest nor overwrite_local plays a
  // part in this branch.
  if (installed.binary) {
    console().print(
        "[yellow]Binary install — replacing the whole executable (partial update only applies to source "
        "installs).[/]");
    // No value means that nothing was replaced; the function then returns without a restart and
    // leaves any explanation to what was logged.
    if (const auto replaced = update::apply_frozen_update(installed, log_line)) {
      console().print_format("[green]Updated binary at {}. Restarting...[/]", replaced->native());
      restart_updated(call.repl, *replaced);
    }
    return;
  }
  // Compares the files themselves and not the versions, so even with --force an install that
  // already matches the manifest downloads nothing.
  const auto changed = update::plan_changed_files(manifest, installed.source_root);
  if (changed.empty()) return console().print("[green]All files already match the latest — nothing to download.[/]");
  // In a checkout a differing file may hold the user's own work, so the files are listed instead
  // of replaced unless overwriting was asked for by name. --force alone does not get past this
  // point.
  if (installed.checkout && !overwrite_local) return list_checkout_changes(installed, changed.size(), remote, changed);
  console().print_format("[bold]Downloading {} changed file(s):[/]", changed.size());
  if (!update::apply_source_update(manifest, changed, installed.source_root, log_line, overwrite_local)) {
    return console().print("[red]Update failed — no changes applied.[/]");
  }
  console().print_format("[green]Updated to v{} ({} file(s) replaced). Restarting...[/]", remote, changed.size());
  // A source install keeps its executable and changes the files behind it, so the restart uses the
  // path already known.
  restart_updated(call.repl, installed.executable);
}

void version_and_update(Invocation& call, const std::string& action, const Strings& words) {
  const bool force = has_item(words, "--force") || has_item(words, "-f");
  const bool overwrite_local = has_item(words, "--overwrite-local");
  const update::Installation installed = update::installation();
  console().print_format("[bold]qorvane-cli[/] [cyan]v{}[/] [dim]({})[/]", foundation::VERSION,
                         installed.binary ? "binary install" : "source install");
  Json manifest;
  // The local version is printed before this request, so /version still answers when there is no
  // connection.
  try {
    manifest = update::fetch_manifest();
  } catch (const std::exception& error) {
    return console().print_format("[red]Could not reach the update server: {}[/]", error.what());
  }
  // A manifest without a version is shown as "v?".
  const std::string remote = or_default(manifest["version"].text(), "?");
  const bool newer = update::is_newer(remote, std::string(foundation::VERSION));
  if (newer) {
    // This print reads markup, and the version comes from the server, so it is escaped.
    console().print(fmt::format("[green]Update available:[/] v{}", tui::escape(remote)));
    if (!manifest["notes"].text().empty()) console().print_format("[dim]  {}[/]", manifest["notes"].text());
  } else {
    console().print_format("[dim]Latest is v{} — you are up to date.[/]", remote);
  }
  // A bare /version and "check" end here, having only reported.
  if (action != "update") {
    if (newer) console().print("[dim]Run [bold]/v update[/bold] to install it.[/]");
    return;
  }
  // --force lifts this version test and nothing else.
  if (!newer && !force) {
    return console().print("[dim]Nothing to update. Use [bold]/v update --force[/bold] to re-apply the latest.[/]");
  }
  run_update(call, manifest, remote, overwrite_local);
}

// Rewrites /update into the words of /version, so that one path serves both: "/update" becomes
// "update", "/update --force --overwrite-local" becomes "update --force --overwrite-local", and
// "/update check" stays "check". Any other first word gets the usage line.
void cmd_version(Invocation& call) {
  Strings words = call.args;
  if (call.action == "/update") {
    if (words.empty()) {
      words = {"update"};
    } else if (is_one_of(to_lower(words[0]), {"--force", "-f"})) {
      words.insert(words.begin(), "update");
    } else if (!(words.size() == 1 && to_lower(words[0]) == "check")) {
      return console().print("[yellow]Usage: /update [--force]  |  /update check[/]");
    }
  }
  const std::string action = words.empty() ? "" : to_lower(words[0]);
  // A non-empty action means that there is a first word, so begin() + 1 stays within the list; the
  // organisation command gets what follows it.
  if (action == "enterprise") return organisation_command(Strings(words.begin() + 1, words.end()));
  // Tested before the manifest is fetched, so a mistyped word causes no request.
  if (!action.empty() && action != "check" && action != "update") {
    return console().print(
        "[yellow]Usage: /v  |  /v check  |  /v update [--force] [--overwrite-local]  |  /v enterprise "
        "[on|off|gateway][/]");
  }
  version_and_update(call, action, words);
}

}  // namespace

void register_version_command() {
  // The completions are keyed by the words already typed: the flags under "enterprise on" belong
  // to the place after both words.
  register_command("/version",
                   {cmd_version,
                    {{"update", flag_candidates({{"--force", "Proceed even when it would normally refuse", {}}})},
                     {"enterprise", static_candidates({{"on", "Install or update the organisation layer"},
                                                       {"off", "Remove it and go back to a personal CLI"},
                                                       {"gateway", "Download the self-hosted gateway bundle"}})},
                     {"enterprise on",
                      flag_candidates({{"--force", "Allow replacing the installed version with an older one", {}}})}}});
}

}  // namespace qorvane::commands
