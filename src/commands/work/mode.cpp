#include "commands/agent_refusal.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/replies.hpp"
#include "commands/work/messages.hpp"
#include "commands/work/plan.hpp"
#include "terminal/arbiter.hpp"
#include "tui/table.hpp"
#include "ui/select_dialog.hpp"
#include "work/session_approvals.hpp"

namespace qorvane::commands {
namespace {

namespace modes = work::modes;
using modes::Mode;
using tui::console;
using tui::escape;

constexpr const char* create_usage =
    "Usage: /mode create <name> [--tools <list>] [--deny <list>] [--read-only] "
    "[--auto-approve none|writes|commands|all] [instructions]";

/// What can be switched to: the modes, and the two variants of "act".
Candidates mode_choices() {
  Candidates rows;
  for (const Mode& mode : modes::list_modes()) {
    std::string description = or_default(mode.description, "custom mode");
    if (mode.auto_approve != modes::AutoApprove::none)
      description += fmt::format(" (auto-approves {})", to_string(mode.auto_approve));
    rows.push_back({mode.name, description});
    if (mode.name != "act") continue;
    rows.push_back({"act-always", "Like act, with writes and commands approved for this session"});
    rows.push_back({"plan", "Explore and write a plan; nothing changes until you approve it"});
  }
  return rows;
}

Candidates custom_modes() {
  Candidates rows;
  for (const Mode& mode : modes::list_modes())
    if (!mode.builtin) rows.push_back({mode.name, or_default(mode.description, "custom mode")});
  return rows;
}

/// The value of the chosen row; empty when the user cancelled.
std::string choose(const Candidates& rows, const std::string& title) {
  const auto current = std::ranges::find(rows, work::current_mode_choice(), &CompletionSpec::value);
  const auto chosen = ui::choose_record(
      rows, title, [](const CompletionSpec& row) { return ui::Choice{escape(row.value), escape(row.description)}; },
      {.selected_index = current == rows.end() ? 0 : static_cast<size_t>(current - rows.begin()),
       .full_screen = false});
  return chosen ? chosen->value : "";
}

void list_modes() {
  const std::string current = work::current_mode_choice();
  tui::Table table(
      {{.style = "success"}, {.header = "Mode", .style = "accent", .no_wrap = true}, {.header = "Description"}});
  for (const auto& row : mode_choices())
    table.add_row({row.value == current ? "●" : "", escape(row.value), escape(row.description)});
  console().print(table);
}

void show_status() {
  const std::string current = work::current_mode_choice();
  for (const auto& row : mode_choices())
    if (row.value == current)
      console().print_format("Mode: [bold]{}[/]  [muted]{}[/]", to_upper(current), row.description);
}

/// A mode that approves or confirms without a person widens what the model may do.
bool approves_by_itself(const std::string& choice) {
  if (choice == "act-always") return true;
  const auto modes = modes::list_modes();
  const auto mode = std::ranges::find(modes, choice, &Mode::name);
  return mode != modes.end() &&
         (mode->auto_approve != modes::AutoApprove::none || mode->auto_confirm || mode->delete_auto_confirm);
}

void apply_choice(const std::string& choice) {
  if (approves_by_itself(choice) && refused_to_agent("/mode " + choice)) return;
  print_outcome(work::apply_mode_choice(choice));
}

void pick_mode() {
  if (!terminal::is_interactive()) return list_modes();
  const std::string choice = choose(mode_choices(), "Mode");
  if (choice.empty()) return console().print("[dim]Mode unchanged.[/]");
  apply_choice(choice);
}

void add_names(Strings& names, std::string_view list) {
  std::ranges::copy(split_words(replace_all(list, ",", " ")), std::back_inserter(names));
}

Mode parse_new_mode(const Invocation& call) {
  Mode mode{.name = to_lower(call.arg(1))};
  if (mode.name.empty() || mode.name.starts_with('-')) throw SlashCommandUsageError(create_usage);
  Strings instructions;
  for (size_t i = 2; i < call.args.size(); ++i) {
    const std::string& word = call.args[i];
    const auto value = [&] {
      if (call.arg(++i).empty()) throw SlashCommandUsageError(create_usage);
      return call.args[i];
    };
    if (word == "--tools" || word == "--read-only") {
      if (!mode.allowed_tools) mode.allowed_tools = Strings{"task.complete"};
      add_names(*mode.allowed_tools, word == "--tools" ? value() : join(modes::read_only_tools(), ","));
      mode.allowed_tools = unique_items(*mode.allowed_tools);
    } else if (word == "--deny") {
      add_names(mode.denied_tools, value());
    } else if (const auto posture = word == "--auto-approve" ? modes::parse_auto_approve(value()) : std::nullopt) {
      mode.auto_approve = *posture;
    } else if (word.starts_with("--")) {
      throw SlashCommandUsageError(create_usage);
    } else {
      instructions.push_back(word);
    }
  }
  mode.description = mode.instructions = join(instructions, " ");
  return mode;
}

void create_mode(const Invocation& call) {
  const Mode mode = parse_new_mode(call);
  if (mode.auto_approve != modes::AutoApprove::none && refused_to_agent("/mode create")) return;
  const Outcome created = modes::create_mode(mode);
  print_outcome(created);
  if (created) console().print_format("[dim]Switch to it with /mode {}[/]", mode.name);
}

void delete_mode(std::string name) {
  if (name.empty()) {
    if (custom_modes().empty()) return console().print("[dim]There is no custom mode to delete.[/]");
    if (!terminal::is_interactive()) throw SlashCommandUsageError("Usage: /mode delete [name]");
    name = choose(custom_modes(), "Delete a mode");
    if (name.empty()) return console().print("[dim]Nothing deleted.[/]");
  }
  const bool was_active = modes::get_active_mode().name == name;
  const Outcome deleted = modes::delete_mode(name);
  if (deleted && was_active) work::sync_session_approval_from_mode();
  print_outcome(deleted);
}

void cmd_mode(Invocation& call) {
  const std::string word = call.subcommand();
  if (word.empty()) return pick_mode();
  if (word == "list") return list_modes();
  if (word == "status") return show_status();
  if (word == "create") return create_mode(call);
  if (word == "delete") return delete_mode(to_lower(call.arg(1)));
  if (word == "approve") return approve_plan_and_run();
  if (word == "plan" && call.args.size() > 1) return start_planning(call);
  const bool always = word == "always" || (word == "act" && to_lower(call.arg(1)) == "always");
  if (!always && call.args.size() > 1)
    throw SlashCommandUsageError(word == "act" ? "Usage: /mode act [always]"
                                               : "Usage: /mode [list|create|delete|<mode-name>]");
  apply_choice(always ? "act-always" : word);
}

Provider create_flags() {
  return flag_candidates({{"--tools", "Comma-separated tool names or fnmatch globs", tool_candidates()},
                          {"--deny", "Comma-separated tool names or globs to block", tool_candidates()},
                          {"--read-only", "Restrict to the built-in read-only tool set"},
                          {"--auto-approve", "What to auto-approve while this mode is active",
                           static_candidates({{"none", "Confirm everything (default)"},
                                              {"writes", "Auto-approve file writes"},
                                              {"commands", "Auto-approve shell commands"},
                                              {"all", "Auto-approve writes and commands"}})}});
}

}  // namespace

void register_mode_command() {
  register_command("/mode", {cmd_mode, {{"delete", cached_candidates(custom_modes)}, {"create ...", create_flags()}}});
}

}  // namespace qorvane::commands
