/*
 * Implements `/compact` and `/continue`. Compaction runs on a clone of the session state, inside a
 * cancellable call; only a result that succeeded and changed something is copied back, saved and
 * journaled, so the other outcomes leave the conversation as it was. `/compact status` just prints
 * figures. `/continue` picks the input to repeat, clears two loop markers from the state and hands
 * that input to the REPL's own turn callback.
 */
#include "base/text.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/sessions/conversation.hpp"
#include "context/session_compaction.hpp"
#include "context/status_display.hpp"
#include "runtime/journal.hpp"
#include "ui/blocking.hpp"

namespace qorvane::commands {
namespace {

using tui::console;

void print_context_status(const context::ContextStatus& status) {
  // The guard avoids a division by zero when no usable size is known; the share then prints as 0%.
  // With 30000 tokens of 120000 usable it is 0.25, shown as 25%.
  const double share = status.usable > 0 ? static_cast<double>(status.tokens) / static_cast<double>(status.usable) : 0;
  console().print_format("[bold]Context[/]  {} tokens · {} messages · {:.0f}% of {} usable{}",
                         compact_count(status.tokens), status.messages, 100 * share, compact_count(status.usable),
                         status.summary ? " · summarized" : "");
  if (!status.auto_enabled) {
    return console().print("[dim]Automatic and background compaction are disabled by context policy.[/]");
  }
  console().print_format(
      "[dim]{}; foreground at {}; target {} tokens; background task: {}.[/]",
      status.background_enabled ? "background at " + compact_count(status.background_at) : "background disabled",
      compact_count(status.auto_at), compact_count(status.target_tokens), status.background_status);
  // Without a known window there is nothing to relate the threshold to. `auto_at_share` is a
  // fraction, so 0.8 prints as ~80%.
  if (status.window <= 0) return;
  console().print_format("[dim]Model window {}; compaction fires at ~{:.0f}% of it (/config budget thread).[/]",
                         compact_count(status.window), 100 * status.auto_at_share);
}

/// Compacts `state` behind a spinner. No value when the user cancels.
std::optional<context::CompactResult> run_compaction(const ReplContext& repl, const runtime::StatePtr& state) {
  const std::string heading = context::compaction_status_text(false);
  const tui::Status status = ui::safe_status(heading);
  const context::Progress progress = [heading, update = status.updater()](const std::string& detail) {
    update(heading + "\n" + tui::styled(detail, "dim"));
  };
  try {
    // The scope and the history snapshot are moved into the closure, which is `mutable` because
    // the cancel event exists only once the call runs and has to be put into the scope then. The
    // work changes `state` itself, so the caller must pass a state it can afford to throw away.
    return ui::run_cancellable_blocking([scope = context::CompactionScope{repl.deps, repl.sign_in, state},
                                         history = repl.chat_history->snapshot(),
                                         progress](const Event& cancel) mutable {
      scope.interrupt = cancel;
      return context::compact_session_context(scope, history, progress);
    });
  } catch (const ui::BlockingOperationCancelled&) {
    return std::nullopt;
  }
}

void compact(ReplContext& repl) {
  // Cancelled, failed and unchanged runs return before the assignment below, so a half-compacted
  // clone is simply dropped.
  const runtime::StatePtr copy = repl.state->clone();
  const auto result = run_compaction(repl, copy);
  if (!result) return console().print("[dim]Context compaction cancelled.[/]");
  if (!result->ok) {
    return console().print_format("[red]Context compaction failed: {}[/]", or_default(result->error, "unknown error"));
  }
  const context::ContextStatus& before = result->before;
  if (!result->changed) {
    return console().print_format("[dim]Context unchanged: {} ({} tokens).[/]",
                                  or_default(result->reason, "nothing to compact"), compact_count(before.tokens));
  }
  // The order matters: saving reads `repl.state`, so the compacted content has to be in it first.
  // Assigning into the existing object, instead of replacing the pointer, lets other holders of
  // that state see the change.
  repl.state->assign(*copy);
  persist_conversation(repl);
  runtime::journal::append("context_compacted", Json::object({{"before_tokens", before.tokens},
                                                              {"after_tokens", result->after_tokens},
                                                              {"session_id", repl.state->text("_session_id")}}));
  console().print_format("[green]Context compacted: {} → {} tokens · {} → {} messages[/]", compact_count(before.tokens),
                         compact_count(result->after_tokens), before.messages, result->after_messages);
}

void cmd_compact(Invocation& call) {
  const std::string word = call.subcommand("--force");
  if (call.args.size() > 1 || !is_one_of(word, {"status", "--force"})) {
    throw SlashCommandUsageError("Usage: /compact [status|--force]");
  }
  // `--force` is not told apart from a plain compaction here: whatever passed the check and is not
  // `status` runs `compact`.
  word == "status" ? print_context_status(context::session_context_status(*call.repl.state)) : compact(call.repl);
}

void cmd_continue(Invocation& call) {
  ReplContext& repl = call.repl;
  const sessions::LivePtr& live = repl.live_session;
  // Only a live session can refuse. Without one, as after a failed save, the command relies on
  // `last_original_input` alone.
  if (live && !live->pending_continuation) {
    return console().print("[yellow]The current session has no pending continuation.[/]");
  }
  std::string input = repl.last_original_input.value_or("");
  // The live record's latest input wins, then the REPL's remembered input, then the session's
  // objective.
  if (live) input = or_default(live->last_user_input, or_default(input, live->objective));
  if (input.empty()) return console().print("[yellow]No previous agent loop to continue.[/]");
  // Erased before the turn starts, so that it does not begin with the marks of the loop that ran
  // out. The early returns above leave them in place.
  for (const char* marker : {"_max_loops_exhausted", "_exhaustion_loop_count"}) repl.state->erase(marker);
  console().print("[green]Continuing current session...[/]");
  repl.continue_turn(repl, input);
}

}  // namespace

void register_context_commands() {
  register_command("/compact", {cmd_compact});
  register_command("/continue", {cmd_continue});
}

}  // namespace qorvane::commands
