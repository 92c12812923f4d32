// /trust and /private: what may run in this workspace, and what the model may not see.

#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "safety/private_files.hpp"
#include "safety/trust_store.hpp"
#include "tui/console.hpp"
#include "tui/markup.hpp"
#include "tui/screen.hpp"
#include "tui/widgets.hpp"
#include "ui/question.hpp"

namespace qorvane::commands {
namespace {

namespace trust = safety::trust;
using tui::console;

void show_status() {
  const auto status = trust::project_status();
  Strings lines{"Project: " + status.realpath.string(), status.trusted ? "Trusted: True" : "Trusted: False",
                "Reason: " + status.reason, "Executable hashes:"};
  // Shortened to 16 characters for the overview; the question in user_approves shows the hashes in
  // full, since they are what is being approved.
  for (const auto& [name, hash] : status.hashes) lines.push_back(fmt::format("  {}: {:.16}…", name, hash));
  if (status.hashes.empty()) lines.emplace_back("  (no executable project customization)");
  // Paths and reasons may contain characters that the console would read as markup, hence the
  // escape.
  console().print(tui::InlineSection(tui::escape(join(lines, "\n")), "Workspace Trust"));
}

bool user_approves(const trust::ProjectStatus& status) {
  // Without a terminal nobody can answer, which counts as a refusal; scripts have to pass --yes.
  if (!tui::stdin_is_terminal()) return false;
  Strings files;
  for (const auto& [name, hash] : status.hashes) files.push_back(name + ": " + hash);
  const std::string body = fmt::format(
      "Project: {}\n\n{}\n\nTrusted Python runs with your full local account permissions.", status.realpath.string(),
      or_default(join(files, "\n"), "No executable files are currently present."));
  return ui::confirm({.title = "Trust workspace executable customization",
                      .body = body,
                      .question = "Trust these exact file hashes?",
                      .waits_for_answer = true});
}

void allow(bool confirmed) {
  // One snapshot serves for both the question and the record. Taking a fresh status after the
  // answer could trust hashes that the user was not shown.
  const auto shown = trust::project_status();
  // Comes before the test of the confirmation, so --yes cannot get past a status whose files could
  // not be hashed.
  if (!shown.hashed) throw ValueError(shown.reason);
  // With --yes the right-hand side is not evaluated, so no question is asked.
  if (!confirmed && !user_approves(shown)) {
    console().print_text(
        "Workspace not trusted. In non-interactive mode use /trust allow --yes after reviewing the files.", "yellow");
    return;
  }
  trust::trust_project(shown);
  console().print_format("[green]Trusted executable customization for {} at the current hashes.[/]",
                         shown.realpath.string());
}

void cmd_trust(Invocation& call) {
  // A bare /trust shows the status and changes nothing.
  const std::string action = call.subcommand("status");
  if (action == "status") return show_status();
  if (action == "allow") return allow(call.has_flag("--yes"));
  // Other words are turned away here, so what follows runs for "revoke" alone.
  if (action != "revoke") return console().print_text("Usage: /trust [status|allow|revoke]", "yellow");
  // A false result means that there was no explicit trust to take back, which is reported but is
  // no error.
  console().print(trust::revoke_project() ? "[green]Workspace trust revoked.[/]"
                                          : "[dim]Workspace was not explicitly trusted.[/]");
}

void cmd_private(Invocation& call) {
  console().print_text(join(safety::private_files::handle_command(call.args), "\n"));
}

}  // namespace

void register_trust_commands() {
  register_command("/trust", {cmd_trust, {{"allow", yes_flag()}}});
  register_command("/private", {cmd_private});
}

}  // namespace qorvane::commands
