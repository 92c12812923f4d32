// /login and /account: signing in, and the saved account profiles.

#include "commands/account/task_handover.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/replies.hpp"
#include "commands/restart.hpp"
#include "commands/seams.hpp"
#include "foundation/accounts.hpp"
#include "foundation/paths.hpp"
#include "foundation/project.hpp"
#include "gateway/sign_in.hpp"

namespace qorvane::commands {
namespace {

namespace accounts = foundation::accounts;
using foundation::account_user_id;
using foundation::root_home;
using tui::console;

/// The device sign-in, which itself says why it gave nothing.
std::optional<Json> sign_in_by_browser() {
  console().print("[dim]Starting browser login… · Esc/Ctrl+C cancel[/]");
  std::optional<Json> record;
  // A cancelled sign-in leaves record empty, so callers treat it like one that failed and just
  // return.
  unless_cancelled("Login cancelled.", [&] { record = ui::run_cancellable_blocking(gateway::login_via_browser); });
  return record;
}

// Signs in and then either renews the running account or moves to another one, depending on whose
// record comes back. The idle check comes first, so no browser login starts when the account could
// not be changed afterwards.
void cmd_login(Invocation& call) {
  if (!account_idle()) return;
  const auto record = sign_in_by_browser();
  if (!record) return;
  // Saved before the switch below, so the profile already exists when switch_account is given its
  // id.
  const accounts::Profile profile = accounts::remember(root_home(), *record);
  if (profile.user_id != account_user_id()) return switch_account(call.repl, profile.user_id);
  // Same user: the session goes on, and both the REPL's copy and the listeners behind the seam get
  // the new record.
  call.repl.sign_in = *record;
  seams().sign_in_renewed(*record);
  console().print_format("[green]Logged in as {}[/]",
                         or_default(profile.email, or_default(profile.name, profile.user_id)));
}

void list_accounts() {
  const auto profiles = accounts::profiles(root_home());
  if (profiles.empty()) console().print("[dim]No saved accounts. Use /account add <alias>.[/]");
  for (const accounts::Profile& profile : profiles) {
    // The star marks the account in use. The label falls back from alias to email to user id, and
    // the id follows in any case because it is what tells accounts apart.
    console().print_format("{} {}  {}", profile.user_id == account_user_id() ? "*" : " ",
                           or_default(profile.alias, or_default(profile.email, profile.user_id)), profile.user_id);
  }
}

// Only saves the profile. The REPL keeps its current sign-in, which is why the message points to
// /account switch.
void add_account(const std::string& alias) {
  const auto record = sign_in_by_browser();
  if (!record) return;
  const accounts::Profile profile = accounts::remember(root_home(), *record, alias);
  console().print_format("[green]Added account {}. Use /account switch to select it.[/]",
                         or_default(alias, profile.user_id));
}

void select_account(const std::string& selector, const ReplContext& repl) {
  const std::string user_id = accounts::resolve(root_home(), selector).user_id;
  // Compared by user id after resolving, so different selectors for the current account all end
  // here without a switch.
  if (user_id == account_user_id()) return console().print("[dim]This account is already selected.[/]");
  switch_account(repl, user_id);
}

void name_account(const std::string& alias, const ReplContext& repl) {
  // The live sign-in wins if it carries a user id; otherwise the saved session is used.
  const auto record = repl.sign_in["userId"].truthy() ? std::optional(repl.sign_in) : gateway::load_session();
  // Caught in cmd_account, which shows it as a plain red line.
  if (!record) throw accounts::AccountError("Sign in before naming this account");
  accounts::remember(root_home(), *record, alias);
  console().print("[green]Account alias saved.[/]");
}

/// The sessions saved in this directory before accounts existed, which one account may adopt.
void account_legacy(const Invocation& call) {
  // args[0] is the subcommand itself, so two arguments mean exactly one session id.
  if (call.subcommand() == "adopt" && call.args.size() == 2) {
    adopt_legacy(call.repl, call.args[1], foundation::live_cwd());
    return;
  }
  // An adopt without an id, or with too many arguments, also arrives here and gets the usage text.
  if (call.subcommand() != "legacy" || call.args.size() != 1)
    throw SlashCommandUsageError("Usage: /account legacy | /account adopt <session-id>");
  for (const Json& task : legacy_tasks(foundation::live_cwd()))
    console().print_format(
        "{}  {}", task["_effective_id"].str(),
        or_default(task["title"].text(), or_default(task["state"]["objective"].text(), "Legacy task")));
  console().print("[dim]Assign a selected task with /account adopt <session-id>.[/]");
}

// A bare /account lists. The legacy pair is handed on before the argument count is checked,
// because "legacy" takes no argument and has its own usage text.
void run_account(Invocation& call) {
  const std::string action = call.subcommand("list");
  if (action == "list" && call.args.size() <= 1) return list_accounts();
  if (action == "legacy" || action == "adopt") return account_legacy(call);
  if (call.args.size() == 2) {
    if (action == "add") return add_account(call.args[1]);
    if (action == "switch") return select_account(call.args[1], call.repl);
    if (action == "alias") return name_account(call.args[1], call.repl);
  }
  // Reached by an unknown action and by a wrong number of arguments, such as "/account list x" or
  // "/account add" without an alias.
  throw SlashCommandUsageError("Usage: " + find_command_spec("/account")->usage);
}

/// An account that is unknown, or a step that needs a sign-in first, is the user's to correct: no failure of ours.
void cmd_account(Invocation& call) try { run_account(call); } catch (const accounts::AccountError& error) {
  // Only AccountError ends here; other exceptions pass on to whoever ran the command.
  console().print_text(error.what(), "red");
}

Candidates account_names() {
  Candidates rows;
  for (const accounts::Profile& profile : accounts::profiles(root_home())) {
    // The first text is the name to complete, the second its description: an account without an
    // alias is offered by its user id.
    rows.push_back({or_default(profile.alias, profile.user_id), or_default(profile.email, profile.user_id)});
  }
  return rows;
}

}  // namespace

void register_account_commands() {
  register_command("/login", {cmd_login});
  // Only "switch" gets completion candidates, since it is the action that names an existing
  // account.
  register_command("/account", {cmd_account, {{"switch", cached_candidates(account_names)}}});
}

}  // namespace qorvane::commands
