/*
 * Runs one slash line: it is parsed into an Invocation, offered to the registered commands first
 * and to the added sources next, and reported as unknown when neither takes it. Handlers share
 * that Invocation, and the leave flag they set on it becomes the result that ends the input loop.
 * What is printed and logged about a failure depends on whether the line may hold something
 * private.
 */
#include "commands/dispatcher.hpp"

#include "commands/agent_refusal.hpp"
#include "commands/help.hpp"
#include "commands/registry.hpp"
#include "runtime/debug_log.hpp"
#include "safety/private_lines.hpp"
#include "tui/console.hpp"

namespace qorvane::commands {
namespace {

using tui::console;

bool run_built_in(Invocation& call) {
  const CommandSpec* spec = find_command_spec(call.action);
  const Command* command = spec ? find_command(*spec) : nullptr;
  if (!command) return false;
  if (const SlashArgRule* rule = find_arg_rule(*spec, call)) validate_slash_args(*rule, call.args);
  // A refused widening counts as handled: returning true keeps the line from the added sources and
  // from being called unknown.
  if (const auto widening = widening_command(spec->name, call); widening && refused_to_agent(*widening)) return true;
  command->handler(call);
  return true;
}

bool run_added(Invocation& call) {
  // Stops at the first source whose invoke returns true, so the order of the sources decides which
  // one gets a command.
  return std::ranges::any_of(command_sources(), [&](const auto& source) {
    if (const auto rule = source->arg_rule(call)) validate_slash_args(*rule, call.args);
    return source->invoke(call);
  });
}

void dispatch(Invocation& call) {
  if (call.action == "/") return run_command_palette();
  if (run_built_in(call) || run_added(call)) return;
  console().print_format("[red]Unknown command: {}[/]", call.action);
  console().print("Type [bold]/help[/] for available commands.");
}

void report_failure(std::string_view line, const std::exception& error) {
  // These two checks come first because the code below prints the error text and logs the whole
  // line, which could hold a password or a key.
  if (safety::is_password_command(line)) {
    return console().print("[red]Password vault unavailable. No diagnostic contents were recorded.[/]");
  }
  if (safety::carries_model_key(line)) {
    return console().print_format(
        "[red]/model add failed ({}); the command line was not recorded because it holds a key.[/]", error_kind(error));
  }
  const std::string word = or_default(raw_tail_after_word(line).first, "/");
  console().print_format("[red]{} failed: {}[/]", word, describe(error));
  console().print_format(
      "[dim]The CLI is still running. Use /help {} to check usage, or /debug to inspect recent activity.[/]", word);
  if (safety::is_private_command(line)) return;
  runtime::add_debug_log({.timestamp = iso_local(),
                          .user_input = std::string(line),
                          .current_path = current_dir(),
                          .reply = describe(error),
                          .command = word,
                          .error = true});
}

}  // namespace

bool handle_meta_command(std::string_view line, ReplContext& repl) {
  try {
    Invocation call{parse_slash_command(line), repl};
    dispatch(call);
    return call.leave;
  } catch (const SlashCommandUsageError& error) {
    // A usage error is the user's to correct, so it is shown as it is and does not reach the debug
    // log.
    console().print_text(error.what(), "yellow");
  } catch (const Interrupted&) {
    console().print("[dim]Command cancelled.[/]");
  } catch (const std::exception& error) {
    report_failure(line, error);
  }
  return false;
}

}  // namespace qorvane::commands
