// /memory: the stored memories and the project's notes.

#include <ranges>

#include "base/sort.hpp"
#include "base/utf8.hpp"
#include "commands/families.hpp"
#include "commands/memory/manager.hpp"
#include "commands/registry.hpp"
#include "commands/replies.hpp"
#include "gateway/embeddings.hpp"
#include "memory/memories/directory.hpp"
#include "memory/memories/lifecycle.hpp"
#include "memory/memories/project_notes.hpp"
#include "memory/memories/store.hpp"
#include "tui/markup.hpp"
#include "tui/screen.hpp"
#include "tui/table.hpp"
#include "tui/widgets.hpp"
#include "ui/output_blocks.hpp"
#include "ui/select_dialog.hpp"

namespace qorvane::commands {
namespace {

using memory::MemoryEntry;
using memory::ProjectNote;
using memory::Scope;
using tui::console;
using tui::escape;

// Limits only what compact prints. The number of archived entries does not depend on it.
constexpr size_t listed_victims = 10;
constexpr size_t listed_most_used = 3;

void show_overview() {
  // The manager needs a terminal on both sides, for keys and for drawing. With either one
  // redirected, the command prints a short summary instead.
  if (tui::stdin_is_terminal() && console().is_terminal()) return show_memory_manager();
  console().print_format(
      "[dim]Persistent memory: {} visible. List with /memory global|local|persistent, or /memory show <name>.[/]",
      memory::list_memories().size());
  // Only the entries are counted here. Errors in the notes file are reported by /memory project.
  if (const size_t notes = memory::load_project_memory_entries().entries.size()) {
    console().print_format("[dim]Project memory.json: {} entries. See /memory project.[/]", notes);
  }
}

// A refusing endpoint is reported first, because its message can give the cause and the time until
// the next try. General unavailability is mentioned only when no such state exists.
void show_embedding_state() {
  if (const auto state = gateway::embeddings::degraded(); state.degraded) {
    console().print_format(
        "[yellow]Semantic de-duplication and ranking are degraded[/][dim] — the embedding endpoint refused ({}); "
        "retrying in {}s. New memories can only be matched by exact name until then.[/]",
        or_default(state.last_error, "no detail"), static_cast<int64_t>(state.left.count()));
  } else if (!gateway::embeddings::available()) {
    console().print_text("Embeddings unavailable (not signed in?); de-duplication falls back to exact-name matching.",
                         "dim");
  }
}

// A store that is exactly at its budget is not over it: with a budget of 50, the mark appears from
// 51 entries.
void show_status() {
  auto entries = memory::list_memories();
  const int64_t budget = memory::memory_budget();
  console().print(tui::markup("Persistent memories visible here: [bold]{}[/]  •  budget {}", entries.size(), budget) +
                  (std::ssize(entries) > budget ? "  [yellow](over)[/]" : ""));
  // The used entries are what remains after counting those with zero uses: 5 entries with 2 unused
  // give 3 used.
  const auto unused = std::ranges::count(entries, 0, &MemoryEntry::uses);
  const auto used = std::ssize(entries) - unused;
  console().print_format("[dim]Used at least once since usage tracking began: {}; not yet used: {}.[/]", used, unused);
  if (used > 0) {
    // Sorts from most to least used. The sort is stable, so entries with equal use keep the order
    // in which the store listed them.
    stable_sort_by(entries, &MemoryEntry::uses, std::greater());
    Strings most_used;
    for (const MemoryEntry& entry : entries | std::views::take(listed_most_used)) {
      most_used.push_back(fmt::format("{} ({})", entry.name, entry.uses));
    }
    console().print_format("[dim]Most used: {}.[/]", join(most_used, ", "));
  }
  if (const size_t archived = memory::archived_count()) {
    console().print_format("[dim]Archived (kept, out of the live set): {}.[/]", archived);
  }
  show_embedding_state();
}

void compact(bool dry_run) {
  // The first pass is a dry run even for a real compaction, so the candidates can be listed before
  // anything moves.
  const auto chosen = memory::enforce_budget({.dry_run = true});
  if (chosen.empty()) return console().print_text("Memory store is within its budget; nothing to archive.", "green");
  console().print_format("[yellow]{} entries are over the budget ({} visible, limit {}).[/]", chosen.size(),
                         memory::list_memories().size(), memory::memory_budget());
  for (const MemoryEntry& entry : chosen | std::views::take(listed_victims)) {
    console().print_format("  [dim]{}[/]  importance {:.1f}  uses {}", entry.name, entry.importance, entry.uses);
  }
  // With 12 chosen entries, 10 are listed and this line reports 2 more.
  if (chosen.size() > listed_victims) console().print_format("[dim]  … and {} more[/]", chosen.size() - listed_victims);
  if (dry_run) {
    return console().print_text(
        "Dry run. Run /memory compact to archive them (files are moved to memory/archive/, never deleted).", "dim");
  }
  // The call inside these arguments does the archiving, so this line is more than a message. It
  // makes its own choice again, and the number printed is what this second call returned, not the
  // size of the list above.
  console().print_format("[green]Archived {} entries to {}[/]", memory::enforce_budget().size(),
                         memory::archive_dir().native());
  console().print_text("Nothing was deleted; /memory show <name> still reads them.", "dim");
}

// A single error hides all the entries: the errors are listed with the path of the file to
// correct, and the notes appear once the file loads without errors.
void show_project_notes() {
  const auto [entries, errors] = memory::load_project_memory_entries();
  Strings lines;
  if (!errors.empty()) {
    for (const std::string& error : errors) lines.push_back(tui::markup("[red]- {}[/]", error));
    lines.push_back(tui::markup("\n[dim]Fix {} and retry /memory project.[/]", memory::project_notes_path().native()));
    return console().print(tui::InlineSection(join(lines, "\n"), "Project Memory: invalid"));
  }
  if (entries.empty()) return console().print_text("Project memory is empty.", "dim");
  for (const auto& [id, content] : entries) lines.push_back(tui::markup("[bold]{}.[/] {}", id, content));
  console().print(tui::InlineSection(join(lines, "\n"), fmt::format("Project memory ({} entries)", entries.size())));
}

// An empty scope means no filter, so memories of all scopes are listed.
void show_table(const std::string& title, std::optional<Scope> scope) {
  tui::Table table({{.header = "Name", .style = "cyan"},
                    {.header = "Category"},
                    {.header = "Scope", .style = "dim"},
                    {.header = "Description"}},
                   {.title = title});
  for (const MemoryEntry& entry : memory::list_memories()) {
    if (scope && entry.scope != scope) continue;
    table.add_row({escape(entry.name), escape(memory::category_label(entry.type)),
                   std::string(scope_label(entry.scope)), escape(entry.description)});
  }
  // The rows are counted after filtering, because a store with memories may still have none in the
  // requested scope.
  if (table.row_count() == 0) return console().print_text("No persistent memories in this scope.", "dim");
  console().print(table);
  console().print_text("Run /memory show <name> for full text, or /memory to open the manager.", "dim");
}

void show_note(const ProjectNote& note) {
  ui::print_long_panel(escape(note.content), "Project memory #" + escape(note.id));
}

void show_memory(const std::string& name) {
  if (const auto record = memory::read_memory(name)) {
    return ui::print_long_panel(escape(record->body), "Persistent memory: " + escape(name));
  }
  console().print_format("[red]Memory '{}' not found.[/]", name);
  console().print_text("Use /memory project or /memory persistent to list valid entries.", "dim");
}

// Notes and memories share one list, notes first, and the chosen index is mapped back by the
// number of notes. With 3 notes, index 2 is the last note and index 3 is the first memory. The
// order of the two loops must therefore match the choice at the end.
void pick_and_show(const std::vector<ProjectNote>& notes) {
  const auto entries = memory::list_memories();
  std::vector<ui::Choice> rows;
  // The text is shortened before it is escaped, so the cut cannot fall inside an escape sequence.
  for (const auto& [id, content] : notes) rows.push_back({"project #" + escape(id), escape(first_chars(content, 100))});
  for (const MemoryEntry& entry : entries)
    rows.push_back({"persistent · " + escape(entry.name), escape(entry.description)});
  if (!can_offer(rows.size(), "No memory to show: none is kept here yet.", "/memory show <id|name>")) return;
  const auto chosen = ui::choose_record(std::move(rows), "View Memory", {.search = true});
  if (!chosen) return console().print_text("Memory selection cancelled.", "dim");
  *chosen < notes.size() ? show_note(notes[*chosen]) : show_memory(entries[*chosen - notes.size()].name);
}

// Note ids are compared before memory names. If a note has the id 2, the selector "2" shows that
// note, even when a memory has the same name.
void show(const std::string& selector) {
  const auto notes = memory::load_project_memory_entries().entries;
  if (selector.empty()) return pick_and_show(notes);
  const auto note = std::ranges::find(notes, selector, &ProjectNote::id);
  note != notes.end() ? show_note(*note) : show_memory(selector);
}

void cmd_memory(Invocation& call) {
  const std::string action = call.subcommand();
  if (action.empty()) return show_overview();
  if (action == "status" || action == "budget") return show_status();
  // Only these three words, in any letter case, ask for a preview. With any other word, or with
  // none, the entries are archived at once.
  if (action == "compact") return compact(is_one_of(to_lower(call.arg(1)), {"dry", "--dry-run", "preview"}));
  if (action == "project") return show_project_notes();
  if (action == "global") return show_table("Global Memory", Scope::user);
  if (action == "local") return show_table("Local Memory (current project)", Scope::project);
  if (action == "persistent") return show_table("Persistent Memory (All)", std::nullopt);
  if (action == "show") return show(call.arg(1));
  // An unknown action gets a hint and the command ends normally, where /hooks throws a usage
  // error.
  console().print_text("Usage: /memory [global|local|persistent|project|show <id|name>]", "yellow");
}

// Offers memory names and note ids, the two kinds of selector that show accepts.
Candidates showable() {
  Candidates rows;
  for (const MemoryEntry& entry : memory::list_memories()) {
    rows.push_back({entry.name, or_default(entry.description, "persistent memory")});
  }
  for (const auto& [id, content] : memory::load_project_memory_entries().entries) {
    rows.push_back({id, first_chars(content, 60)});
  }
  return rows;
}

}  // namespace

void register_memory_command() { register_command("/memory", {cmd_memory, {{"show", cached_candidates(showable)}}}); }

}  // namespace qorvane::commands
