// /hooks: the trust and the state of the account's hook files.

#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "extensions/hooks/files.hpp"
#include "extensions/setup_marks.hpp"
#include "tui/console.hpp"
#include "tui/screen.hpp"
#include "tui/widgets.hpp"
#include "ui/question.hpp"

namespace qorvane::commands {
namespace {

namespace hooks = extensions::hooks;
namespace trust = safety::trust;
using tui::console;

// The status is taken once, so the verdict and the reason come from the same check.
std::string describe_file(std::string_view label, const hooks::HookFile& file) {
  const trust::ExtensionStatus status = file.status();
  return fmt::format("{} hooks: {}\nTrusted: {}\nReason: {}", label, file.path.native(),
                     status.trusted ? "True" : "False", status.reason);
}

// Showing the status also reloads the hooks: the function and argv lines describe what this reload
// has just loaded.
void show_status() {
  Strings lines{describe_file("Python", hooks::function_file()), describe_file("Config", hooks::list_file())};
  const hooks::Loaded loaded = hooks::reload();
  lines.push_back("Loaded functions: " + or_default(join(loaded.python_hooks, ", "), "(none)"));
  lines.push_back(fmt::format("Configured argv hooks: {}", loaded.shell_hooks));
  console().print(tui::InlineSection(tui::escape(join(lines, "\n")), "Hooks"));
}

// Without a terminal on standard input the answer is no and no question is shown, so a script has
// to pass --yes.
bool user_approves(const std::string& listing) {
  return tui::stdin_is_terminal() &&
         ui::confirm(
             {.title = "Trust executable hooks",
              .body = listing + "\n\nThese hooks execute processes or Python with your local account permissions.",
              .question = "Trust these exact hook hashes?",
              .waits_for_answer = true});
}

// The statuses collected for the listing are the same objects that are trusted later. The files
// are not asked again after the user answers, so the approval refers to the hashes that were
// displayed. The listing is printed even with --yes.
void trust_files(bool confirmed) {
  std::vector<trust::ExtensionStatus> shown;
  Strings listing;
  for (const hooks::HookFile& file : {hooks::function_file(), hooks::list_file()}) {
    if (!path_exists(file.path)) continue;
    // This reference points into the vector, so it must be used before the next emplace_back,
    // which may move the elements.
    const std::string& hash = shown.emplace_back(file.status()).sha256;
    listing.push_back(fmt::format("{}: {} SHA-256={}", file.name, file.path.native(), or_default(hash, "unavailable")));
  }
  if (shown.empty()) return console().print("[red]No hooks.py or hooks.json exists.[/]");
  console().print_text(join(listing, "\n"));
  if (!confirmed && !user_approves(join(listing, "\n"))) return console().print("[yellow]Hooks not trusted.[/]");
  for (const trust::ExtensionStatus& status : shown) trust::trust_extension(status);
  extensions::clear_setup_marks(hooks::function_file().path);
  // Reloading comes after the trust is recorded, so that the reload sees the new state.
  hooks::reload();
  console().print_format("[green]Trusted {} hook file(s) at their current hashes.[/]", shown.size());
}

void revoke_files() {
  // Both results are stored before they are combined. Calling the two inside the || below would
  // skip the second file whenever the first had been trusted.
  const bool functions = hooks::function_file().revoke();
  const bool list = hooks::list_file().revoke();
  hooks::reload();
  console().print(functions || list ? "[green]Hook trust revoked.[/]" : "[dim]Hooks were not trusted.[/]");
}

void reload_files() {
  const hooks::Loaded loaded = hooks::reload();
  console().print_text(
      Json::object({{"shell_hooks", loaded.shell_hooks}, {"python_hooks", loaded.python_hooks}}).pretty());
}

void cmd_hooks(Invocation& call) {
  const std::string action = call.subcommand("status");
  if (action == "status") return show_status();
  if (action == "trust") return trust_files(call.has_flag("--yes"));
  if (action == "revoke") return revoke_files();
  if (action == "reload") return reload_files();
  // Unlike a missing action, which means status, an unknown one is an error.
  throw SlashCommandUsageError("Usage: /hooks [status|trust|revoke|reload]");
}

}  // namespace

void register_hooks_command() { register_command("/hooks", {cmd_hooks, {{"trust", yes_flag()}}}); }

}  // namespace qorvane::commands
