/*
 * Prints the start-up screen and turns start-up events into inbox messages. show_banner writes
 * straight to the console and then sends its notices through post_welcome_notice, which looks the
 * texts up by name in welcome.json. post_update_notice and close_stale_admission write their own
 * messages and return without a trace when there is nothing to report. The inbox is the shared end
 * point, and the key of a message names its subject.
 */
#include "app/welcome.hpp"

#include "base/data.hpp"
#include "base/utf8.hpp"
#include "commands/repl_context.hpp"
#include "engine/prompt_blocks.hpp"
#include "extensions/update/updater.hpp"
#include "foundation/runtime_config.hpp"
#include "foundation/version.hpp"
#include "gateway/device.hpp"
#include "gateway/profiles.hpp"
#include "gateway/routes.hpp"
#include "runtime/journal.hpp"
#include "safety/policy_config.hpp"
#include "tui/console.hpp"
#include "ui/inbox.hpp"
#include "ui/prompt/prompt.hpp"
#include "work/modes.hpp"
#include "work/plan_mode.hpp"
#include "work/tasks.hpp"

namespace qorvane::app {
namespace {

using tui::console;
using tui::escape;

std::string policy_label() {
  // A mode other than disabled or enforce is shown as audit. The result is console markup, so a
  // caller prints it without escaping it.
  switch (safety::get_config()->mode) {
    case safety::PolicyMode::disabled:
      return "[red]disabled[/]";
    case safety::PolicyMode::enforce:
      return "[yellow]enforce[/]";
    default:
      return "[cyan]audit[/]";
  }
}

void print_environment(const Json& sign_in, const gateway::BackendProfile& profile) {
  // An empty value drops its row. The value is printed as markup, so text from outside must be
  // escaped by the caller. Keys are right-aligned to seven columns, the width of "account" and
  // "backend"; a longer key would push the bar out of line.
  const auto row = [](std::string_view key, const std::string& value) {
    if (!value.empty()) console().print(fmt::format("  [muted]{:>7}[/]  [accent.dim]│[/] {}", key, value));
  };
  const size_t open_tasks = work::export_active_tasks(current_dir(), commands::current_session_id()).size();
  console().print();
  // Prefers the e-mail address, then the user name, then the id.
  row("account", escape(sign_in["userEmail"].str_or(sign_in["userName"].str_or(sign_in["userId"].text()))));
  row("system", tui::markup("{} · {}", gateway::host_label(), engine::shell_name()));
  row("cwd", escape(shorten_path(current_dir())));
  row("backend",
      escape(fmt::format("{} [{}; {}]", profile.base_url, to_string(profile.kind), profile.billing_label())));
  // The mode and the policy are looked up separately under best_effort, so that trouble with one
  // does not cost the other its row.
  best_effort("show the mode", [&] {
    row("mode", work::plan_mode::is_plan_mode() ? "plan" : escape(work::modes::get_active_mode().name));
  });
  best_effort("show the policy", [&] { row("policy", policy_label()); });
  if (open_tasks > 0) row("status", fmt::format("tasks: [accent]{}[/] open", open_tasks));
}

bool probably_lacks_model(const gateway::BackendProfile& profile) {
  return profile.is_stand_in() && gateway::routes::active_model().empty();
}

}  // namespace

void show_banner(const std::string& agent_name, const Json& sign_in) {
  // Fetched once, so that the backend row, the model hint and the training notice below all speak
  // of the same profile.
  const gateway::BackendProfile profile = gateway::get_backend_profile();
  console().print_text(join(data_json("welcome.json")["logo"].strings(), "\n"), "accent");
  console().print_format("  [muted]cli[/] [accent.dim]v{}[/]  [muted]·[/]  [agent]{}[/]", foundation::VERSION,
                         agent_name);
  if (foundation::config_flag("detail")) print_environment(sign_in, profile);
  if (probably_lacks_model(profile)) {
    console().print("\n  [muted]To use your own provider key or a local model server, type[/] [accent]/model add[/]");
  }
  console().print();

  post_welcome_notice("tips");
  if (profile.sends_qorvane_credentials()) post_welcome_notice("training");
  post_welcome_notice(foundation::config_flag("enable_mouse") ? "mouse_on" : "mouse_off");
}

void post_update_notice() {
  namespace update = extensions::update;
  // The wait is bounded at 1.5 seconds. An empty answer ends the function without a message.
  const auto remote = update::check_update_available(1.5s);
  if (!remote) return;
  // A checkout gets the git advice in the body and an empty action, because the update command
  // leaves such an installation alone.
  const bool checkout = update::installation().checkout;
  std::string body = fmt::format("This session is running v{}.", foundation::VERSION);
  if (checkout) body += " This install is a git checkout; update it with `git pull` (/v update will not touch it).";
  ui::inbox().post({.key = "update",
                    .title = "Update available: v" + *remote,
                    .body = body,
                    .action = checkout ? "" : "/v update",
                    .level = ui::MailLevel::good});
}

void post_welcome_notice(std::string_view name) {
  const Json& notice = data_json("welcome.json")["notices"][name];
  // The values are matched by position: key, title, body, action. The level is not given and keeps
  // its default.
  ui::inbox().post({notice["key"].str(), notice["title"].str(), notice["body"].str(), notice["action"].str()});
}

void close_stale_admission() {
  const auto admission = runtime::journal::last_incomplete_task();
  // An entry whose owner still runs belongs to another live instance and must stay open.
  if (!admission || runtime::journal::owner_process_is_alive(*admission)) return;
  runtime::journal::acknowledge_incomplete(*admission, "fresh_session_started");
  // Trimmed before the cut, so that leading blanks do not use up the 160 characters.
  const std::string task = first_chars(trim((*admission)["text"].str_or((*admission)["user_input"].str())), 160);
  ui::inbox().post({.key = "interrupted",
                    .title = "A previous run was interrupted",
                    .body = task.empty() ? "Its recovery journal entry has been closed." : "It was working on: " + task,
                    .action = "/resume to reopen that conversation",
                    .level = ui::MailLevel::warn});
  ui::refresh_live_prompt();
}

}  // namespace qorvane::app
