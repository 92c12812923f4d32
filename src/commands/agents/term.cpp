// /term: this instance's terminals, and the adoption of other instances' terminals.

#include "base/regex.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "fleet/adoption.hpp"
#include "fleet/terminal_factory.hpp"
#include "fleet/terminal_manager.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/seams.hpp"
#include "runtime/terminals.hpp"
#include "terminal/arbiter.hpp"
#include "terminal/sub_terminal.hpp"
#include "tui/console.hpp"
#include "tui/markup.hpp"

namespace qorvane::commands {
namespace {

using tui::console;

const Regex& terminal_name() {
  static const Regex pattern(R"(^[A-Za-z0-9._-]+$)");
  return pattern;
}

void create_terminal(const std::string& name) {
  if (!terminal_name().test(name) || to_lower(name) == runtime::root_terminal) {
    return console().print(
        "[red]Invalid terminal name. Use letters, numbers, dot, underscore, or hyphen; term0 is reserved.[/]");
  }
  if (const runtime::TerminalPtr existing = runtime::get_terminal(name)) {
    const runtime::SessionPtr session = runtime::guarded(existing->session);
    if (!fleet::is_linked_session(session) && !runtime::is_live(session)) runtime::unregister_terminal(name);
  }
  if (runtime::get_terminal(name)) {
    return console().print_format("[yellow]Terminal '{}' already exists. /t to view, /terminate {} to remove.[/]", name,
                                  name);
  }
  try {
    runtime::seams().terminal_controller->check_terminal_creation();
  } catch (const Error& refusal) {
    return console().print_text(refusal.what());
  }
  const std::string owner = runtime::get_current_agent() ? runtime::get_current_agent_id() : "";
  std::optional<fleet::CreatedTerminal> adopted;
  try {
    adopted = fleet::prepare_created_terminal(name, owner);
  } catch (const Error& refusal) {
    return console().print_text(refusal.what());
  }
  runtime::SessionPtr session;
  try {
    session =
        adopted ? fleet::start_nested_instance(*adopted) : terminal::start_sub_terminal(fleet::user_shell(), false);
    session->read_output(0.1s);
    if (!session->is_alive()) throw ValueError("Terminal did not start");
    runtime::register_terminal({.session = session,
                                .command = adopted ? "qorvane-cli" : fleet::user_shell(),
                                .name = name,
                                .parent_terminal = runtime::root_terminal});
    if (adopted) fleet::mark_created_terminal(name, *adopted);
  } catch (const std::exception& error) {
    if (session) best_effort("close a terminal that did not start", [&] { session->close(); });
    if (adopted) best_effort("abandon a created terminal", [&] { fleet::abandon_created_terminal(name); });
    return console().print_format("[red]Could not create terminal '{}': {}[/]", name, error.what());
  }
  if (adopted)
    return console().print_format("[green]Created sub-terminal [bold]{}[/bold] with its own CLI agent.[/]", name);
  console().print_format("[green]Created local shell [bold]{}[/bold]. Agent pairing is unavailable in this CLI.[/]",
                         name);
}

void rename_terminal(const Strings& args) {
  if (args.size() >= 2 && fleet::is_adopted_alias(args[1]))
    return console().print("Release the adopted terminal before changing its alias.");
  if (args.size() != 3) return console().print("[yellow]Usage: /term rename <old> <new>[/]");
  const std::string& old_name = args[1];
  const std::string& new_name = args[2];
  if (!terminal_name().test(new_name))
    return console().print("[red]Terminal names may contain only letters, numbers, dot, underscore, and hyphen.[/]");
  if (to_lower(old_name) == runtime::root_terminal)
    return console().print("[red]The primary terminal term0 cannot be renamed.[/]");
  if (!runtime::rename_terminal(old_name, new_name)) {
    return console().print_format("[red]Could not rename '{}': source missing or target already exists.[/]", old_name);
  }
  console().print_format("[green]Terminal renamed: [bold]{}[/bold] → [bold]{}[/bold][/]", old_name, new_name);
}

void cmd_term(Invocation& call) {
  const Strings& args = call.args;
  const std::string form = to_lower(call.arg(0));
  if (is_one_of(form, {"peers", "adopt", "accept", "release"})) return fleet::run_adoption_command(args);
  if (form == "rename") return rename_terminal(args);
  if (args.size() > 1) return console().print("[yellow]Usage: /term [name|rename <old> <new>][/]");
  if (args.size() == 1) return create_terminal(args[0]);
  fleet::print_adoption_state();
  if (!terminal::is_interactive()) return;
  fleet::show_terminal_manager(call.repl.interactive_session, create_terminal);
}

}  // namespace

void register_term_command() {
  register_command("/term", {cmd_term, {{"rename", terminal_candidates()}, {"release", terminal_candidates()}}});
}

}  // namespace qorvane::commands
