// /policy: the mode of the command policy. The model has no way to change it.

#include "base/lists.hpp"
#include "commands/agent_refusal.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/replies.hpp"
#include "foundation/paths.hpp"
#include "safety/policy_config.hpp"
#include "tui/screen.hpp"
#include "tui/widgets.hpp"
#include "ui/question.hpp"
#include "ui/select_dialog.hpp"
#include "work/session_approvals.hpp"

namespace qorvane::commands {
namespace {

using tui::console;

struct ModeText {
  std::string name;
  std::string style;
  std::string description;
  std::string effect;  ///< markup
};

const std::vector<ModeText>& modes() {
  static const std::vector<ModeText> all{
      {"audit", "cyan", "Deny rules block; approvals are advisory",
       "[dim]Policy advisory only — deny rules still block, approvals are advisory.[/]"},
      {"enforce", "yellow", "Require approval for protected actions",
       "[dim]Commands matching approval rules will now prompt before execution.[/]"},
      {"disabled", "red", "Bypass policy checks (unsafe)",
       "[yellow]⚠ All policy checks bypassed — commands run without approval.[/]"}};
  return all;
}

/// Null for any other name.
const ModeText* find_mode(const std::string& name) { return find_by(modes(), &ModeText::name, name); }

std::string choose_action() {
  const ModeText* current = find_mode(safety::get_config()->values["mode"].text());
  const auto chosen = ui::choose_record(
      modes(), "Select Security Policy",
      [&](const ModeText& mode) { return ui::Choice{radio_label(mode.name, &mode == current), mode.description}; },
      {.selected_index = current ? static_cast<size_t>(current - modes().data()) : 0, .full_screen = false});
  return chosen ? chosen->name : "status";
}

bool user_agrees_to_disable() {
  if (!tui::stdin_is_terminal()) {
    console().print("[red]Disabling policy in a non-interactive shell requires /policy disabled --yes.[/]");
    return false;
  }
  const bool agreed = ui::confirm({.title = "Disable security policy",
                                   .body = "This bypasses policy checks and approval rules for commands.",
                                   .question = "Disable policy?",
                                   .waits_for_answer = true});
  if (!agreed) console().print("[dim]Policy change cancelled.[/]");
  return agreed;
}

void set_mode(const ModeText& mode, bool confirmed) {
  if (mode.name == "disabled" && !confirmed && !user_agrees_to_disable()) return;
  const Outcome outcome = safety::set_mode(mode.name);
  print_outcome(outcome);
  if (outcome) console().print(mode.effect);
}

void show_status() {
  const Json policy = safety::get_config()->values;
  const ModeText* mode = find_mode(policy["mode"].text());
  const work::SessionApprovals approvals = work::session_approvals().get();
  const auto row = [](std::string_view label, const auto& value) { return fmt::format("{:<16}{}", label, value); };
  const auto state = [](bool on) { return on ? "[green]on[/]" : "off"; };
  const Strings lines{
      row("Mode:", tui::styled(policy["mode"].text(), mode ? mode->style : "cyan")),
      row("Allow rules:", policy["allow"].size()),
      row("Deny rules:", policy["deny"].size()),
      row("Approval rules:", policy["needs_approval"].size()),
      row("Config file:", tui::styled(foundation::account_path(foundation::AccountPath::policy_file).native(), "dim")),
      "",
      fmt::format("[dim]Session auto-approve:[/]  commands={}  writes={}", state(approvals.all_commands),
                  state(approvals.all_writes)),
      "",
      "[dim]Run /policy to choose a mode, or pass audit/enforce/disabled directly.[/]",
      "[dim]Reset session approvals:[/]  [bold]/policy reset[/]"};
  console().print(tui::InlineSection(join(lines, "\n"), "Security Policy"));
}

void cmd_policy(Invocation& call) {
  const std::string action = call.args.empty() ? choose_action() : call.subcommand();
  if (const ModeText* mode = find_mode(action)) {
    if (refused_to_agent("/policy " + action)) return;
    return set_mode(*mode, call.has_flag("--yes"));
  }
  if (action == "status") return show_status();
  if (action != "reset") throw SlashCommandUsageError("Usage: /policy [status|audit|enforce|disabled [--yes]|reset]");
  work::session_approvals().set({});
  console().print("[green]Session auto-approvals cleared.[/]");
}

}  // namespace

void register_policy_command() { register_command("/policy", {cmd_policy, {{"disabled", yes_flag()}}}); }

}  // namespace qorvane::commands
