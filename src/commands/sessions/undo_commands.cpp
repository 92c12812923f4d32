
/*
 * Lists, takes and restores checkpoints for the current directory. `/undo` finds its target by sha
 * prefix or through a picker, has it confirmed when there is a terminal, and passes the sha to
 * `snapshot::restore`, whose message is shown whether or not it succeeds. Picker, prefix search
 * and completion share one newest-first list, while `/snapshots` prints the order in which the
 * checkpoints are stored.
 */
#include <algorithm>
#include <span>

#include "base/lists.hpp"
#include "base/utf8.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "sessions/saved_session.hpp"
#include "sessions/snapshot.hpp"
#include "tui/console.hpp"
#include "tui/screen.hpp"
#include "ui/question.hpp"
#include "ui/select_dialog.hpp"

namespace qorvane::commands {
namespace {

namespace snapshot = sessions::snapshot;
using snapshot::Checkpoint;
using tui::console;

std::vector<Checkpoint> newest_first() {
  // The stored list has its newest entry last, as the heading of `/snapshots` says, so reversing
  // it is enough and no sort by time is needed.
  std::vector<Checkpoint> checkpoints = snapshot::list_for(current_dir());
  std::ranges::reverse(checkpoints);
  return checkpoints;
}

void cmd_snapshots(Invocation& /*call*/) {
  const std::vector<Checkpoint> checkpoints = snapshot::list_for(current_dir());
  if (checkpoints.empty()) {
    return console().print("[dim]No checkpoints for this repository (not a git repo, or none taken yet).[/]");
  }
  console().print_format("[bold]Checkpoints[/] ({}, newest last):", checkpoints.size());
  for (const Checkpoint& checkpoint : checkpoints) {
    console().print_format("  [cyan]{}[/]  {}  [dim]{}[/]", checkpoint.short_sha(), checkpoint.shown_label(),
                           sessions::format_time_ago(checkpoint.ts));
  }
  console().print("[dim]Run /undo to choose a checkpoint, or /undo <sha> directly.[/]");
}

void cmd_snapshot(Invocation& call) {
  try {
    // Without an argument the checkpoint is labelled `manual`. `create` reports failure by
    // throwing, and that becomes a message so the command ends normally.
    const Checkpoint checkpoint = snapshot::create(current_dir(), or_default(decode_text_arg(call.raw_args), "manual"));
    console().print_format("[green]Checkpoint saved: {} ({})[/]", checkpoint.short_sha(), checkpoint.label);
  } catch (const snapshot::SnapshotError& error) {
    console().print_format("[yellow]Could not snapshot: {}.[/]", error.what());
  }
}

std::optional<Checkpoint> choose_checkpoint() {
  const auto describe = [](const Checkpoint& checkpoint) {
    return ui::Choice{tui::escape(checkpoint.short_sha()),
                      tui::markup("{} · {}", checkpoint.shown_label(), sessions::format_time_ago(checkpoint.ts))};
  };
  // Gives no value when nothing is chosen, which `cmd_undo` treats as a cancellation.
  return ui::choose_record(newest_first(), "Restore Checkpoint", describe, {.search = true});
}

/// The line that names the files changed after the checkpoint's turn ended, which the restore overwrites too.
std::string later_changes_line(const Checkpoint& checkpoint) {
  constexpr size_t named = 5;
  const Strings later = snapshot::changed_after_its_turn(current_dir(), checkpoint);
  // The result is appended directly to the dialog's text, so an empty string leaves no trace
  // there.
  if (later.empty()) return "";
  // Seven files give five names and ` and 2 more`; with exactly five there is no suffix.
  const std::string more = later.size() > named ? fmt::format(" and {} more", later.size() - named) : "";
  return fmt::format("\nChanged after its turn ended, and restored too: {}{} (the pre-undo checkpoint keeps them).",
                     join(first_items(std::span(later), named), ", "), more);
}

// The files at stake are looked up while the question is built, so the user sees them before
// agreeing.
bool confirm_restore(const Checkpoint& checkpoint) {
  return ui::confirm(
      {.title = "Restore working tree",
       .body = fmt::format("Checkpoint: {}\nLabel: {}\n\nModified and deleted files will be restored. New "
                           "files are kept.{}",
                           first_chars(checkpoint.sha, 10), or_default(checkpoint.label, "explicit checkpoint"),
                           later_changes_line(checkpoint)),
       .question = "Restore this checkpoint?",
       .waits_for_answer = true});
}

void cmd_undo(Invocation& call) {
  // Two kinds of absence are used below: an empty sha means that no checkpoint was named yet, and
  // an empty optional means that the picker was cancelled.
  std::optional<Checkpoint> target = Checkpoint{.sha = call.arg(0)};
  if (target->sha.empty() && call.repl.state->flag("_snapshot_pending")) {
    console().print(
        "[yellow]An auto-snapshot is still being created in the background. Wait a moment and try again, or specify a "
        "sha directly.[/]");
  }
  const std::vector<Checkpoint> checkpoints = newest_first();
  if (!target->sha.empty()) {
    // Any prefix of a sha will do. The list is newest first, so a prefix shared by several
    // checkpoints selects the newest of them.
    const auto named = std::ranges::find_if(
        checkpoints, [&](const Checkpoint& checkpoint) { return checkpoint.sha.starts_with(target->sha); });
    if (named == checkpoints.end()) {
      return console().print_format("[yellow]No checkpoint {} for this repository; /snapshots lists them.[/]",
                                    target->sha);
    }
    // The placeholder held only the typed prefix. The full record brings the complete sha for the
    // restore, and the label for the confirmation.
    target = *named;
  }
  // With nothing to choose from, the restore itself says why.
  const bool none = checkpoints.empty();
  // Without a terminal neither picker nor confirmation can be answered, so both are passed over
  // and the restore is tried directly.
  if (tui::stdin_is_terminal() && !none) {
    if (target->sha.empty()) target = choose_checkpoint();
    if (!target) return console().print("[dim]Checkpoint selection cancelled.[/]");
    if (!confirm_restore(*target)) return console().print("[dim]Checkpoint restore cancelled.[/]");
  }
  // The outcome carries the text for both cases, so the reason for a refusal comes from the
  // restore and is not worked out here.
  const Outcome restored = snapshot::restore(current_dir(), target->sha);
  if (!restored) return console().print_text(fmt::format("Nothing restored: {}.", restored.message), "yellow");
  console().print_text(restored.message, "green");
  console().print(
      "[dim]Files created since the checkpoint were kept. A pre-undo checkpoint was saved (undo the undo with "
      "/undo).[/]");
}

Candidates checkpoint_candidates() {
  Candidates rows;
  for (const Checkpoint& checkpoint : newest_first())
    rows.push_back({checkpoint.sha.substr(0, 12), checkpoint.shown_label()});
  return rows;
}

}  // namespace

void register_undo_commands() {
  register_command("/undo", {cmd_undo, {{"", cached_candidates(checkpoint_candidates)}}});
  register_command("/snapshot", {cmd_snapshot});
  register_command("/snapshots", {cmd_snapshots});
}

}  // namespace qorvane::commands
