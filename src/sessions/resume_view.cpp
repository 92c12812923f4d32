/*
 * Shows saved sessions as a tree to pick from, and prints stored events as a transcript. The
 * picker, its labels and its actions work on one vector of rows, in which an index from the dialog
 * is looked up; delete_row therefore refills that vector in the same step in which it hands new
 * labels to the dialog. print_resume_transcript serves both the detail page and the echo after a
 * restore.
 */
#include "sessions/resume_view.hpp"

#include <algorithm>

#include "base/lists.hpp"
#include "base/utf8.hpp"
#include "sessions/catalog.hpp"
#include "sessions/deletion.hpp"
#include "sessions/fork_tree.hpp"
#include "sessions/older_summary.hpp"
#include "tui/symbols.hpp"
#include "ui/blocking.hpp"
#include "ui/select_dialog.hpp"
#include "ui/transcript_renderer.hpp"

namespace qorvane::sessions {
namespace {

using tui::console;

// The d and x named here must agree with action_keys in show_resume_picker.
constexpr std::string_view picker_hint =
    "↑↓/wheel navigate  ↵ or click twice resume  d details  x delete node/subtree  q cancel";

std::span<const Json> last_events(std::span<const Json> history, size_t count) { return last_items(history, count); }

/// How the last answer began: that tells sessions apart better than what was asked.
std::string headline(const SavedSession& record, size_t length) {
  // Takes the newest assistant message that has text, then the title, then a fixed name. Spaces
  // are collapsed before the cut, so line breaks do not use up the length.
  const Json::Array& history = record.history();
  const auto answer = std::find_if(history.rbegin(), history.rend(), [](const Json& message) {
    return message["role"].str() == "assistant" && !is_blank(message["content"].text());
  });
  const std::string text = answer == history.rend() ? record["title"].str() : (*answer)["content"].text();
  return or_default(first_chars(collapse_spaces(text), length), "Untitled session");
}

// A record without a kind is shown as a plain "session".
std::string kind_of(const SavedSession& record) { return or_default(record.kind(), "session"); }

// A filled dot marks a named branch or a checkpoint, an open one anything else. The badge and the
// space after it are the 2 that marquee_fixed adds to the prefix, so a change of layout here needs
// one there.
ui::Choice label_of(const TreeRow& row) {
  const SavedSession& record = row.record;
  const bool named = !row.branch_name.empty();
  const std::string badge = named || record.is_checkpoint() ? tui::styled(tui::symbols::DOT, "magenta")
                                                            : tui::styled(tui::symbols::DOT_OPEN, "blue");
  const std::string name = named ? tui::styled(row.branch_name, "magenta") : tui::styled(kind_of(record), "dim");
  return {
      tui::styled(row.prefix, "dim") + badge + " " + name +
      tui::markup("  [dim]{} · {} turn(s)[/]  [bold]{}[/]", record.age(), record.turn_count(), headline(record, 50))};
}

// One label for each row, in the same order, so that the dialog's index fits the rows.
std::vector<ui::Choice> labels_of(const std::vector<TreeRow>& rows) {
  std::vector<ui::Choice> labels;
  std::ranges::transform(rows, std::back_inserter(labels), label_of);
  return labels;
}

// A limit of 0 prints nothing, not even the heading. With 50 events and a limit of 20 the heading
// reads "20/50 event(s) (most recent)".
void print_resume_transcript(std::span<const Json> history, size_t limit, std::string_view summary) {
  if (limit == 0) return;
  const auto window = last_events(history, limit);
  const bool whole = window.size() == history.size();
  console().print_format("\n[dim]── conversation ── {}/{} event(s) ({}) ──[/]", window.size(), history.size(),
                         whole ? "all" : "most recent");
  // The summary tells what came before the first stored event, so it is shown only when that event
  // is too; otherwise the events left out would be missing between them unnoticed.
  if (whole && !is_blank(summary)) {
    console().print_text(fmt::format("[earlier session context]\n{}", summary), "dim yellow");
  }
  print_resume_events(window);
  console().print();
}

void show_detail(const SavedSession& record) {
  // The alternate screen lasts until the function returns, which is why it ends by waiting for a
  // key.
  const ScopeExit screen = tui::alt_screen();
  console().print_format("\n[bold cyan]{}[/]\n[dim]Type:[/] {}   [dim]When:[/] {}   [dim]Turns:[/] {}",
                         headline(record, 120), kind_of(record), record.age(), record.turn_count());
  const Strings lineage = record.lineage();
  if (!lineage.empty()) console().print_format("[dim]Lineage:[/] [magenta]{}[/]", lineage_path(lineage));
  // The lineage ends with the branch itself, so its parent is the last but one: "idea" for idea ›
  // smaller. A single name has no parent to show.
  if (lineage.size() > 1) console().print_format("[dim]Parent:[/] {}", lineage[lineage.size() - 2]);
  console().print_format("[dim]Events:[/] {}\n", record.history().size());
  print_resume_events(last_events(record.history(), 6));
  print_resume_transcript(record.history(), default_echo, record["older_summary"].str());
  ui::press_enter_to_continue();
}

/// Deletes what the row stands for and rebuilds `rows`.
ui::DialogUpdate delete_row(const Place& place, std::vector<TreeRow>& rows, size_t index) {
  std::string failure;
  try {
    const TreeRow& row = rows.at(index);
    // A row that stands for a session takes its whole subtree along; any other row loses just its
    // own record. The reference into the rows must not be used after they are rebuilt below.
    delete_resume_state(place.cwd, row.record, row.session_node ? DeleteScope::tree : DeleteScope::record);
  } catch (const std::exception& error) {
    failure = fmt::format("Could not delete saved session: {}", error.what());
  }
  // Read again from disk even after a failure, so that the list shows what is really left.
  rows = build_fork_tree_rows(list_resume_states(place));
  const std::string message = or_default(
      failure, rows.empty() ? "No saved sessions remain. Press q or Esc to close." : "Deleted saved session.");
  // The selection stays at its index or moves to the new last row: deleting row 4 of rows 0 to 4
  // selects row 3. The subtraction is kept from an empty list, where it would wrap around.
  return {labels_of(rows), std::min(index, rows.empty() ? 0 : rows.size() - 1),
          tui::markup("{}\n  {}", message, picker_hint)};
}

}  // namespace

std::optional<SavedSession> show_resume_picker(const Place& place, const std::vector<SavedSession>& choices) {
  std::vector<TreeRow> rows = build_fork_tree_rows(choices);
  ui::DialogOptions options{
      .title = "Resume Saved Session",
      .hint = std::string(picker_hint),
      .action_keys = {{"d", "details"}, {"x", "delete"}},
      .on_action = [&](const std::string& action, size_t index) -> std::optional<ui::DialogUpdate> {
        // Deleting is handled while the dialog stays open. Details get no update here and come
        // back as the choice that the loop below looks at.
        if (action != "delete") return std::nullopt;
        return delete_row(place, rows, index);
      },
      .enter_action = "resume",
      .marquee_fixed =
          [&](size_t index) { return index < rows.size() ? static_cast<int>(char_count(rows[index].prefix)) + 2 : 0; },
  };
  while (true) {
    const ui::Selection choice = ui::select_dialog(labels_of(rows), options);
    // Covers cancelling as well as a choice made when no rows are left.
    if (!choice || *choice.index >= rows.size()) return std::nullopt;
    if (choice.action != "details") return rows[*choice.index].record;
    show_detail(rows[*choice.index].record);
    // The dialog is opened anew after the details, on the row that was looked at.
    options.selected_index = *choice.index;
  }
}

void print_resume_events(std::span<const Json> events) { ui::TranscriptRenderer(console()).events(events); }

void echo_restored(std::span<const Json> history, size_t limit) {
  // A history that begins with a restored summary has it taken off and printed apart, so it
  // neither appears twice nor counts as an event: 21 entries with a limit of 20 give "20/20",
  // summary included.
  const std::string summary = restored_summary(history);
  print_resume_transcript(history.subspan(summary.empty() ? 0 : 1), limit, summary);
}

std::string lineage_path(const Strings& lineage) { return join(lineage, " › "); }

}  // namespace qorvane::sessions
