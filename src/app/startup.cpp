#include "app/startup.hpp"

#include <unistd.h>

#include "agents/supervision/decision_tree.hpp"
#include "app/delegation.hpp"
#include "app/launch_options.hpp"
#include "app/prompt_lab.hpp"
#include "app/user_code.hpp"
#include "base/env.hpp"
#include "base/memory_file.hpp"
#include "commands/project_files.hpp"
#include "commands/restart.hpp"
#include "foundation/accounts.hpp"
#include "foundation/identity.hpp"
#include "foundation/migrate.hpp"
#include "foundation/paths.hpp"
#include "foundation/preferences.hpp"
#include "foundation/project.hpp"
#include "foundation/runtime_config.hpp"
#include "foundation/settings.hpp"
#include "gateway/profiles.hpp"
#include "gateway/sign_in.hpp"
#include "runtime/journal.hpp"
#include "safety/store_guard.hpp"
#include "terminal/descendants.hpp"
#include "terminal/driven_instance.hpp"
#include "tools/coordination/coordinator.hpp"
#include "tui/console.hpp"
#include "ui/inbox.hpp"
#include "ui/status_cache.hpp"
#include "ui/theme.hpp"
#include "web/tools.hpp"

namespace qorvane::app {
namespace {

using tui::console;

/// The person reads where the model's copy went; the journal keeps the record.
void tell_of_put_back(const safety::store_guard::PutBack& put_back) {
  console().print_format("[bold red]{}[/]", safety::store_guard::notice_text(put_back));
  runtime::journal::append(
      "store_put_back",
      Json::object({{"store", put_back.store.native()},
                    {"changed_copy", put_back.changed_copy ? Json(put_back.changed_copy->native()) : Json()},
                    {"stake", put_back.stake},
                    {"during_call", put_back.during_call}}));
}

/// At a prompt the listings of the schedulers' jobs wait for the first frame (`begin_listings`), since the
/// programs they start would run beside it; a task run at once begins them as its first request goes out, which
/// needs none of them; a call of the model's begins them itself.
void guard_the_stores(const Options& options) {
  if (safety::store_guard::started()) return;
  using safety::store_guard::Listings;
  safety::store_guard::judge_update_holders(terminal::process_driven_by_agent);
  safety::store_guard::start(terminal::descendants::model_processes, tell_of_put_back,
                             options.acp ? Listings::now : Listings::when_begun);
}

void prepare_home(const Options& options) {
  foundation::ensure_home();
  gateway::ensure_template();
  if (foundation::needs_migration()) {
    console().print("[dim]Migrating to new directory layout (~/.qorvane/)...[/]");
    foundation::migrate_all();
  }
  best_effort("seed the preferences of a new terminal", foundation::preferences::seed_new_terminal);
  best_effort("write the default supervision tree", agents::supervision::write_default_tree);
  if (options.top_level()) ui::inbox().enable_persistence();
  guard_the_stores(options);
}

void load_settings(const Options& options) {
  foundation::restore_saved_settings();
  apply_startup_overrides(options);
  const std::string theme = or_default(foundation::config_text("theme"), "auto");
  ui::apply_ui_theme(theme);
  ui::theme_startup_notice(theme, !options.theme.empty() || foundation::preferences::get_ui_preferences().has("theme"));
  const auto status = ui::status_cache().lock();
  status->model = foundation::get_selected_model();
  status->local_terminal_name = or_default(options.terminal_name, "term0");
}

void prepare_project(const Options& options) {
  best_effort("start coordination", [&] { tools::start_coordination(foundation::live_cwd(), options.top_level()); });
  commands::ensure_files_exist();
  if (options.top_level()) reap_worktrees();
  if (options.top_level() && commands::prompt_template_differs()) {
    console().print(
        "[dim]Your prompt template differs from this version's default. Run [bold]/reload[/] to sync (this deletes "
        ".qorvane/ overrides).[/]");
  }
}

Json sign_in(const Options& options) {
  const gateway::BackendProfile profile = gateway::get_backend_profile();
  Json record = Json::object();
  if (profile.sends_qorvane_credentials()) {
    record = gateway::ensure_auth(options.execute.empty()).value_or(Json::object());
  } else if (options.top_level() && !profile.is_stand_in()) {
    // The stand-in is where every start of a build without a hosted service begins: no news, and no warning.
    console().print_format("[yellow]Backend mode: {} ({}) — external/unmetered; Qorvane credentials are not sent.[/]",
                           to_string(profile.kind), profile.base_url);
  }
  const std::string user = foundation::account_user_id();
  if (record["userId"].truthy() && record["userId"].text() != user) {
    // The new process looks for the task where this one has used it up.
    if (options.piped_task) ::dup2(memory_file(options.execute).get(), STDIN_FILENO);
    commands::restart_after_login(foundation::accounts::remember(foundation::root_home(), record).user_id);
  }
  if (!user.empty()) foundation::accounts::select(foundation::root_home(), foundation::terminal_id(), user);
  return record;
}

}  // namespace

void choose_account(const Strings& arguments) {
  const std::string user =
      foundation::accounts::launch_account(foundation::root_home(), foundation::terminal_id(), arguments);
  foundation::configure_account(user);
  if (!user.empty()) env::set("QORVANE_ACCOUNT_ID", user);
}

void start_up_without_project(const Options& options) {
  prepare_home(options);
  load_settings(options);
}

Json start_up(const Options& options, const std::function<void()>& settled) {
  start_up_without_project(options);
  if (settled) settled();
  prepare_project(options);
  // A task run at once reaps as its first request goes out.
  web::start_browser_housekeeping(options.execute.empty());
  Json record = sign_in(options);
  load_extensions(options);
  if (options.top_level()) name_unactivated_overlays();
  return record;
}

bool lacks_sign_in(const Json& sign_in) {
  return sign_in["userId"].text().empty() && gateway::get_backend_profile().sends_qorvane_credentials();
}

}  // namespace qorvane::app
