/*
 * Prints help for slash commands and lets the user pick one from a list. Without a name, help
 * walks the offered commands and prints one table for each group, with the prompt basics first and
 * the extension commands last. With a name, it tries the built-in commands before the extension
 * commands. The picker runs nothing itself: it queues the chosen name as user input.
 */
#include "commands/help.hpp"

#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "runtime/injected_input.hpp"
#include "tui/console.hpp"
#include "tui/table.hpp"
#include "tui/widgets.hpp"
#include "ui/select_dialog.hpp"

namespace qorvane::commands {
namespace {

using tui::console;
using tui::markup;

// An empty group prints nothing, not even its title, so callers can pass a list without checking
// it first.
void print_group(std::string_view title, const Candidates& rows) {
  if (rows.empty()) return;
  tui::Table table({{.style = "accent.dim", .max_width = 64}, {.style = "muted"}}, {.show_header = false, .indent = 4});
  for (const auto& row : rows) table.add_text_row({tui::Text(row.value), tui::Text(row.description)});
  console().print_format("  [accent]{}[/]", title);
  console().print(table);
  console().print();
}

/// What the prompt does besides commands.
Candidates prompt_basics() {
  Candidates rows{{"ls, git, …", "PATH commands run directly"},
                  {"<text>", "plain text → AI agent loop"},
                  {"Alt+0", "read the messages behind the Q> mark"},
                  {"Alt+1..9", "select a status slot; ↑↓ change it, Enter apply"}};
  // The key is mentioned only while /agents is offered, so the list does not point to a view the
  // user cannot open.
  if (is_offered("/agents")) {
    rows.push_back(
        {"Alt+A", "open the /agents view, including mid-task — hand work to another agent while this one runs"});
  }
  return rows;
}

// The prompt basics appear under the first group's title because they are already in the rows when
// that group starts. Groups are detected by a change between neighbours, so the specs of one group
// must stand together or its title is printed twice.
void print_overview() {
  console().print();
  std::string group = command_specs().front().group;
  Candidates rows = prompt_basics();
  for (const CommandSpec* spec : offered_commands()) {
    // Both exchanges hand over the old value and leave the new one behind. When the group changes
    // from A to B, A is printed with its collected rows, then the group is B and the rows are
    // empty.
    if (spec->group != group) print_group(std::exchange(group, spec->group), std::exchange(rows, {}));
    const std::string aliases = spec->aliases.empty() ? "" : fmt::format("  ({})", join(spec->aliases, ", "));
    rows.push_back({spec->usage_or_name() + aliases, spec->description});
  }
  // The loop prints a group only when the next one begins, so the last group has to be printed
  // here.
  print_group(group, rows);
  print_group("Extensions", added_commands());
}

void print_built_in(const CommandSpec& spec) {
  const std::string aliases = or_default(join(spec.aliases, ", "), "(none)");
  const Strings paragraphs{tui::styled(spec.usage_or_name(), "bold"), tui::escape(spec.description),
                           tui::escape(spec.help_text), markup("[dim]Aliases: {}[/]", aliases)};
  console().print(tui::InlineSection(join_present(paragraphs, "\n\n"), spec.name));
}

// The subcommands are looked up under the registered name, while the title shows the command as
// the user typed it.
void print_added(const CompletionSpec& command, std::string_view typed) {
  Strings subcommands;
  for (const auto& source : command_sources()) {
    for (const auto& row : source->subcommands(command.value, {})) {
      subcommands.push_back(markup("  [cyan]{}[/]  [dim]{}[/]", row.value, row.description));
    }
  }
  const Strings paragraphs{tui::styled(typed, "bold"), tui::escape(command.description), join(subcommands, "\n")};
  console().print(tui::InlineSection(join_present(paragraphs, "\n\n"), tui::escape(typed)));
}

// Aliases get rows of their own, with the description of their command.
Candidates command_words(const std::string& fragment, const Strings&) {
  Candidates rows;
  for (const CommandSpec* spec : offered_commands()) {
    for (const auto& name : spec->all_names()) rows.push_back({name, spec->description});
  }
  for (const auto& added : added_commands()) rows.push_back({added.value, "extension command"});
  std::ranges::sort(rows, {}, &CompletionSpec::value);
  // The rows follow the style of what is typed: "ho" is offered "hooks", while "/ho" is offered
  // "/hooks".
  if (!fragment.starts_with('/')) {
    for (auto& row : rows) row.value = remove_prefix(row.value, "/");
  }
  return rows;
}

}  // namespace

void show_help(std::string_view command) {
  if (command.empty()) return print_overview();
  // A spec alone is not enough: without a registered command behind it, the name falls through to
  // the extension commands and then to the error.
  if (const CommandSpec* spec = find_command_spec(command); spec && find_command(*spec)) return print_built_in(*spec);
  for (const auto& added : added_commands()) {
    if (added.value == normalize_command_name(command)) return print_added(added, command);
  }
  console().print_format("[red]Unknown command: {}[/]", command);
  console().print("[dim]Run /help to list available commands.[/]");
}

void run_command_palette() {
  const auto specs = offered_commands();
  std::vector<ui::Choice> rows;
  rows.reserve(specs.size());
  for (const CommandSpec* spec : specs) {
    rows.push_back(
        {tui::styled(spec->name, "cyan"), tui::escape(join_present({spec->description, spec->usage}, " · "))});
  }
  const ui::Selection chosen = ui::select_dialog(
      std::move(rows),
      {.title = "Commands — type to filter", .search = true, .hint = "↑↓ navigate  ↵ select  Esc cancel"});
  // The rows were built in the order of the specs, so the chosen index fits both lists. Cancelling
  // gives no index, and nothing is queued.
  if (chosen.index) runtime::enqueue_user_input(specs[*chosen.index]->name);
}

void register_help_commands() {
  register_command("/help", {[](Invocation& call) { show_help(call.arg(0)); }, {{"", command_words}}});
}

}  // namespace qorvane::commands
