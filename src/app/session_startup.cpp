/*
 * Opens the session of a starting instance and sweeps old session files in the background. Opening
 * first archives what the terminal had open, then resets the context unless a resume was asked
 * for. Only a resume or an account return goes on to open a live record here and switch to a saved
 * conversation.
 */
#include "app/session_startup.hpp"

#include "base/thread.hpp"
#include "commands/sessions/conversation.hpp"
#include "runtime/debug_log.hpp"
#include "sessions/catalog.hpp"
#include "sessions/deletion.hpp"
#include "sessions/resume_view.hpp"
#include "sessions/switching.hpp"
#include "ui/inbox.hpp"
#include "work/plan_mode.hpp"

namespace qorvane::app {
namespace {

using tui::console;

/// Returns the record that this terminal had open, if any.
sessions::LivePtr archive_previous(const sessions::Place& place) {
  const auto [previous, warning] = sessions::load_current_session(place);
  if (!warning.empty()) {
    ui::inbox().post(
        {.key = "session-store", .title = "Session store warning", .body = warning, .level = ui::MailLevel::warn});
  }
  // A failed archive is logged and start-up goes on; the record is still returned, since an
  // account return may need it.
  try {
    if (previous) sessions::archive_previous_session(*previous);
  } catch (const std::exception& error) {
    runtime::persist_warn("session", error);
  }
  return previous;
}

void start_afresh(const sessions::Place& place) {
  try {
    sessions::reset_fresh_session_context(place.cwd);
  } catch (const std::exception& error) {
    console().print_format("[red]Could not reset persisted session context: {}[/]", error.what());
  }
  // Looked up after the reset, and also when the reset failed, so the hint to resume does not
  // depend on it.
  const auto saved = sessions::latest_resume_summary(place);
  if (!saved) return;
  ui::inbox().post(
      {.key = "resume",
       .title = "A previous session in this directory can be resumed",
       .body = fmt::format("{} turn(s), {}.", saved->turn_count, sessions::format_time_ago(saved->timestamp)),
       .action = "/resume, or start with --resume",
       .digest = fmt::format("{}:{}:{}", place.cwd, saved->timestamp, saved->turn_count)});
}

std::optional<sessions::SavedSession> find_wanted(const Options& options, const sessions::Place& place,
                                                  const sessions::LivePtr& previous) {
  // An account return wins over a selector and takes the record loaded before the reset, not one
  // searched for in the store.
  if (options.account_return) return previous ? std::optional(sessions::as_saved(*previous)) : std::nullopt;
  return options.resume ? sessions::find_by_selector(place, *options.resume) : std::nullopt;
}

}  // namespace

void sweep_session_files() {
  run_in_background("session-gc", [] {
    sessions::purge_recycled_session_files();
    sessions::remove_empty_sessions();
  });
}

void open_session(const Options& options, commands::ReplContext& repl) {
  const sessions::Place place = commands::place_of(repl);
  const sessions::LivePtr previous = archive_previous(place);
  if (!options.resume) start_afresh(place);
  repl.state->erase("_session_id");  // a colleague's saved state names the session just archived
  // Leaving the earlier context has also left the plan mode that this launch asked for.
  const ScopeExit plan([&] {
    // Runs on every way out, the early return included, and so after any switch of conversation.
    if (options.plan || options.mode == "plan") work::plan_mode::arm_plan_mode();
  });
  if (!options.resume && !options.account_return) return;
  commands::open_live_session(repl, place);

  // An empty history counts as not found. The message below appears only for an explicit resume;
  // an account return with nothing to restore stays silent, as does a refused switch.
  if (const auto wanted = find_wanted(options, place, previous); wanted && !wanted->history().empty()) {
    if (commands::switch_conversation(repl, *wanted)) {
      console().print("[green]Resumed saved session.[/]");
      sessions::echo_restored(repl.chat_history->snapshot(), sessions::default_echo);
    }
  } else if (options.resume) {
    console().print_format("[yellow]{} for this directory.[/]",
                           join_present({"No saved session", *options.resume}, " "));
  }
}

}  // namespace qorvane::app
