// /v enterprise: the organisation layer and the self-hosted gateway bundle.

#include "commands/organisation.hpp"

#include "extensions/extension_runtime.hpp"
#include "extensions/organisation/installer.hpp"
#include "tui/console.hpp"

namespace qorvane::commands {
namespace {

namespace organisation = extensions::organisation;
using tui::console;

void print_usage() {
  console().print("[yellow]Usage: /v enterprise [on|off|gateway] [--force][/]");
  console().print("[dim]  on      — Install or update the organisation layer (default)[/]");
  console().print("[dim]  off     — Remove it and go back to a personal CLI[/]");
  console().print("[dim]  gateway — Download the self-hosted gateway bundle[/]");
  console().print("[dim]  --force — Allow replacing the installed version with an older one[/]");
}

// Passed to both installers as their log; what they send is printed as markup.
void log_line(const std::string& markup) { console().print(markup); }

}  // namespace

void organisation_command(const Strings& words) {
  bool force = false;
  Strings choices;
  for (const std::string& word : words) {
    // The flag may stand before or after the choice. Words with a leading dash are not taken as
    // choices, and those other than the two spellings here have no effect.
    if (is_one_of(to_lower(word), {"--force", "-f"})) force = true;
    if (!word.starts_with("-")) choices.push_back(to_lower(word));
  }
  // With no choice the layer is installed, so "--force" alone means "on" with force.
  std::string choice = choices.empty() ? "on" : choices.front();
  if (is_one_of(choice, {"cli", "install", "update"})) choice = "on";
  // Two choices, as in "on off", print the usage and change nothing.
  if (choices.size() > 1 || !is_one_of(choice, {"on", "off", "gateway"})) return print_usage();
  if (choice == "off") {
    const organisation::Removal removal = organisation::uninstall_extension(&extensions::get_runtime());
    // Removal hands back its failure as text, whereas the installers below throw. An absent layer
    // is not a failure and gets its own message.
    if (!removal.failure.empty()) return console().print_format("[red]{}[/]", removal.failure);
    return console().print(removal.existed
                               ? "[green]Organisation layer removed — /org and organisation rules are gone.[/]"
                               : "[dim]No organisation layer was installed.[/]");
  }
  try {
    if (choice == "on") {
      // force is passed on here alone; "off" and "gateway" ignore it.
      organisation::install_extension(log_line, &extensions::get_runtime(), force);
    } else {
      organisation::install_gateway(log_line);
      // Reached only if install_gateway() did not throw, so the instructions do not follow a
      // failed download.
      console().print("");
      console().print("[bold]Gateway bundle downloaded.[/]");
      console().print("[dim]  Run the following inside the extracted directory:[/]");
      console().print("[bold]    ./install.sh[/]");
    }
  } catch (const std::exception& error) {
    console().print_format("[red]Enterprise installation failed: {}[/]", error.what());
  }
}

}  // namespace qorvane::commands
