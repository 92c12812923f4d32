/*
 * Registers the commands around the shell: the working directory, the foreground, a scan of PATH,
 * and /bash. Most of the code serves /bash, which either manages the list of interactive commands
 * or runs its whole line in the shared term0 session. A run is authorized first, then tried as an
 * attached command, and falls back to marker polling when that yields no result.
 */
#include "base/data.hpp"
#include "base/lists.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "safety/input_classification.hpp"
#include "safety/interactive_commands.hpp"
#include "terminal/marker_exec.hpp"
#include "terminal/term0.hpp"
#include "tui/console.hpp"
#include "tui/widgets.hpp"
#include "ui/approval.hpp"
#include "ui/input_reader.hpp"

namespace qorvane::commands {
namespace {

using tui::console;

void cmd_scan(Invocation&) {
  constexpr size_t most_names = 40;
  const Strings names = safety::list_path_commands();
  std::map<std::string, Strings> groups;
  // The map keeps the groups sorted by first character, and within a group the names stay in the
  // order they were listed.
  for (const auto& name : names) groups[first_chars(name, 1)].push_back(name);

  console().print_format("[bold]{} user-facing commands on PATH:[/]\n", names.size());
  for (const auto& [initial, group] : groups) {
    console().print_format("  [cyan]{}[/]: {}", initial, join(first_items(group, most_names), ", "));
    // A group of 45 names prints 40 and then "(+5 more)".
    if (group.size() > most_names) console().print_format("[dim]       (+{} more)[/]", group.size() - most_names);
  }
}

// Expects the verb to be "add" or "remove", as cmd_bash ensures; anything but "add" would count as
// a removal.
void change_whitelist(const std::string& verb, const std::string& name) {
  static const Regex one_token(R"([A-Za-z0-9._+/-]+)");
  if (name.empty()) throw SlashCommandUsageError(fmt::format("Usage: /bash {} <command>", verb));
  // The whole name has to match, so "a|b" is refused although its parts would pass. Slashes are
  // allowed, which lets a path name the executable.
  if (!one_token.full_match(name))
    return console().print("[red]Command must be one executable token without shell operators.[/]");
  safety::modify_interactive_commands(name, verb == "add");
  console().print_format(
      "[green]'{}' now {}.[/]", name,
      verb == "add" ? "uses full PTY passthrough (native terminal)" : "routes through term0/marker-poll");
}

// Runs the command in the given session while a reader collects what the user types. The reader
// and marker_poll_exec work on the same stop event and the same typed lines, and the ScopeExit
// ends the reader on every way out, exceptions included.
terminal::CommandResult run_with_markers(const runtime::SessionPtr& shell, const std::string& command) {
  const Event stop;
  const auto typed = std::make_shared<terminal::TypedLines>();
  const ScopeExit reader = ui::start_command_reader(std::make_shared<BlockingQueue<std::string>>(), stop, typed);
  // Colour codes are kept because the output is parsed by from_ansi below.
  const auto result =
      terminal::marker_poll_exec(shell, command, {.strip_ansi_codes = false, .abort = stop, .typed = typed});
  // This has to come before the caller prints current_dir(), so that a cd in the command shows up
  // there.
  terminal::sync_cwd_from_term0(shell);
  if (!result.out.empty()) console().print(tui::Text::from_ansi(result.out));
  if (!result.err.empty()) console().print_text(result.err, "yellow");
  return result;
}

void run_in_term0(const Invocation& call) {
  // Authorization comes before the session is touched, so a refused line starts nothing.
  if (const Outcome allowed = ui::authorize_direct_command(call.raw_args, call.repl.remote_line); !allowed) {
    return console().print_text(allowed.message, "red");
  }
  terminal::ensure_term0_alive();
  const auto shell = terminal::term0_session();
  if (!shell) return console().print("[red]term0 session unavailable.[/]");
  auto result = terminal::shell_attach_available() ? terminal::run_attached_command(call.raw_args) : std::nullopt;
  // Covers both an unavailable attach and an attached run that returned nothing, so result holds a
  // value when its return code is read.
  if (!result) result = run_with_markers(shell, call.raw_args);
  console().print_format("[dim]cwd → {} · exit {}[/]", current_dir(), result->returncode);
}

// Only "list", "add" and "remove" as first word are taken as subcommands. Any other line runs in
// full, so "/bash git status" runs "git status", while a program called "list" cannot be started
// by that bare name.
void cmd_bash(Invocation& call) {
  const std::string verb = call.subcommand();
  if (call.args.empty()) {
    const std::string whitelist = tui::escape(join(safety::get_interactive_commands(), ", "));
    console().print(tui::InlineSection(fill(data_prompt("help/bash.txt"), {{"whitelist", whitelist}}), "/bash"));
  } else if (verb == "list") {
    const std::string names = or_default(join(safety::get_interactive_commands(), "\n"), "(empty)");
    console().print(tui::InlineSection(tui::escape(names), "Interactive-terminal whitelist"));
  } else if (verb == "add" || verb == "remove") {
    change_whitelist(verb, call.arg(1));
  } else {
    run_in_term0(call);
  }
}

}  // namespace

void register_shell_commands() {
  register_command("/cwd",
                   {[](Invocation&) { console().print_format("Working directory: [bold]{}[/]", current_dir()); }});
  register_command("/fg", {[](Invocation&) { terminal::cmd_fg(); }});
  register_command("/scan", {cmd_scan});
  register_command("/bash", {cmd_bash});
}

}  // namespace qorvane::commands
