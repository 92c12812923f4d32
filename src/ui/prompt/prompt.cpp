/*
 * Runs the interactive prompt as a loop of passes over one PromptSession. Each pass holds the
 * terminal, reads with the editor and returns a line or a detour; read_prompt runs the detour and
 * starts another pass until a line comes. The session is built at the first pass, and its address
 * is published in live_session for refreshes from other threads.
 */
#include "ui/prompt/prompt.hpp"

#include "foundation/paths.hpp"
#include "safety/private_lines.hpp"
#include "safety/secret_guard.hpp"
#include "terminal/arbiter.hpp"
#include "terminal/attach.hpp"
#include "tui/console.hpp"
#include "ui/prompt/session.hpp"
#include "ui/seams.hpp"
#include "ui/status_cache.hpp"
#include "work/session_approvals.hpp"

namespace qorvane::ui {
namespace {

using tui::console;

/// Null until the first prompt.
std::atomic<PromptSession*> live_session = nullptr;

tui::History open_history() {
  const Path file = foundation::account_path(foundation::AccountPath::history_file);
  // If the file can't be made private, the history gets an empty path instead. The predicate turns
  // down private commands and lines that input_error objects to.
  return tui::History(foundation::ensure_private_file(file) ? file : Path(), [](std::string_view line) {
    return !safety::is_private_command(line) && safety::input_error(line).empty();
  });
}

/// What waits for the first frame.
std::function<void()>& first_frame_work() {
  static std::function<void()> work;
  return work;
}

PromptSession& prompt_session() {
  static PromptSession session(open_history(), seams().complete);
  live_session = &session;
  return session;
}

PromptSession::Result run_pass(const Path& directory, const Event& wake) {
  terminal::clear_early_interrupt();
  sync_status_context();
  // Printed before the editor draws, so that the notices stand above the prompt.
  flush_deferred_notices();
  try {
    const auto held = terminal::hold("repl-prompt", {.mode = terminal::Mode::external, .timeout = 10s});
    PromptSession& session = prompt_session();
    // A posted call runs after the frame that the run begins with.
    if (auto work = std::exchange(first_frame_work(), nullptr)) session.editor().app().post(std::move(work));
    PromptSession::Result result = session.run(directory, wake);
    // A Ctrl+C on the heels of Enter is meant for the command that the line starts.
    if (tui::drop_typeahead("ctrl+c")) terminal::note_early_interrupt();
    return result;
  } catch (const terminal::TerminalBusy& busy) {
    console().print_text(busy.what(), "yellow");
    // Keeps a caller that asks again at once from spinning, and waits on the event so that a wake
    // can end the pause.
    wake.wait_for(500ms);
    return {};
  }
}

bool takes_star_explanation() {
  using Star = work::SessionApprovals::Star;
  // The lock spans the check and the change, so two callers can't both take the explanation.
  const auto approvals = work::session_approvals().lock();
  if (approvals->star != Star::drawn) return false;
  approvals->star = Star::explained;
  return true;
}

}  // namespace

PlainLine read_prompt(const Path& directory, const Event& wake) {
  while (true) {
    const auto [line, detour] = run_pass(directory, wake);
    if (!detour) return line;
    try {
      // The pass has released its hold on the terminal by now, so the detour can take it. An
      // exception is printed, and the prompt opens again.
      detour();
    } catch (const std::exception& error) {
      console().print_text(describe(error), "red");
    }
  }
}

void after_first_frame(std::function<void()> work) { first_frame_work() = std::move(work); }

void refresh_live_prompt() {
  // Loaded once into a local pointer; before the first prompt it is null and there is nothing to
  // redraw.
  if (PromptSession* session = live_session) session->editor().app().invalidate();
}

void flush_deferred_notices() {
  if (takes_star_explanation())
    console().print("[dim]Auto-approve active ([bold]*[/bold]). Use /mode to change.[/dim]");
  for (const std::string& notice : deferred_notices().drain()) console().print_text(notice, "dim");
}

}  // namespace qorvane::ui
