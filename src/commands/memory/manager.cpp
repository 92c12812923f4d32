/*
 * Runs a full-screen browser that lists, previews and deletes memories. The list step sorts the
 * entries and stores each one inside its browser item, and the preview and the delete action take
 * it back out from there. Both then address the memory by its file name, and the preview reads the
 * record anew. A successful delete asks the browser to refresh.
 */
#include "commands/memory/manager.hpp"

#include "memory/memories/store.hpp"
#include "ui/browser/details.hpp"
#include "ui/browser/resource_browser.hpp"

namespace qorvane::commands {
namespace {

using memory::MemoryEntry;
using memory::MemoryRecord;
using memory::Status;

constexpr Seconds confirmation_time = 4s;

// The cast throws if an item carries anything but a MemoryEntry. The reference points into the
// item, so it must not outlive it.
const MemoryEntry& entry_of(const ui::UIItem& item) { return std::any_cast<const MemoryEntry&>(item.payload); }

ui::UIItem item_of(const MemoryEntry& entry) {
  const bool stale = entry.status == Status::stale;
  const std::string_view scope = memory::scope_names.name(entry.scope);
  const char* scope_style = entry.scope == memory::Scope::user ? "class:accent" : "class:muted";
  // The scope is part of the key, so memories with the same name in two scopes remain distinct
  // items.
  return {.key = fmt::format("{}:{}", scope, entry.name),
          .title = entry.name,
          .subtitle = or_default(entry.description, "No description"),
          .status = std::string(stale ? "stale" : scope_label(entry.scope)),
          .status_style = stale ? "class:warning" : scope_style,
          .badge = memory::category_label(entry.type),
          .payload = entry,
          .search_text = fmt::format("{} {} {}", entry.type, scope, to_string(entry.status))};
}

std::vector<ui::UIItem> load_items() {
  auto entries = memory::list_memories();
  // Orders by scope, then by the category's position in MEMORY_TYPES, then by importance and name.
  // A category that is not in the table gets the end position and sorts after the known ones.
  // Importance is negated to put high values first: 0.9 becomes -0.9 and comes before -0.5.
  std::ranges::sort(entries, {}, [](const MemoryEntry& entry) {
    const auto* category = std::ranges::find(memory::MEMORY_TYPES, entry.type, &memory::MemoryType::name);
    return std::tuple(entry.scope, category, -entry.importance, case_fold(entry.name));
  });
  std::vector<ui::UIItem> items;
  std::ranges::transform(entries, std::back_inserter(items), item_of);
  return items;
}

// An active memory has no banner. Any status other than active and stale is described as
// superseded, and an empty successor then means that the memory was retired without a replacement.
std::string status_banner(const MemoryRecord& record) {
  if (record.status() == Status::active) return {};
  if (record.status() == Status::stale) {
    return fmt::format(
        "> **STALE — unverified, not wrong.** {}\n>\n"
        "> Re-read the source, then re-save with fresh `evidence` to clear this.",
        or_default(record.field("stale_reason"), "the cited source changed"));
  }
  const std::string& successor = record.field("superseded_by");
  return fmt::format("> **SUPERSEDED** {}. Kept for the record; not current knowledge.",
                     successor.empty() ? "— retired with no replacement" : "by `" + successor + "`");
}

std::string evidence_banner(const MemoryRecord& record) {
  std::string lines;
  for (const memory::EvidenceItem& item : memory::parse_evidence(record.field("evidence"))) {
    lines += fmt::format("\n- `{}`", item.path.native());
    if (item.lines) lines += fmt::format(" lines {}-{}", item.lines->start, item.lines->end);
  }
  // The heading is added only when at least one item was found, so a memory without evidence shows
  // no empty section.
  return lines.empty() ? "" : "**Evidence**" + lines;
}

ui::UIDetail load_detail(const ui::UIItem& item) {
  const MemoryEntry& entry = entry_of(item);
  // Reads by the file name without its extension, not by the entry's name. The file may have gone
  // since the list was loaded, hence the check that follows.
  const auto record = memory::read_memory(entry.path.stem().native());
  if (!record) return ui::UIDetail::text(item.title, "This memory is no longer readable.", "", "class:error");
  const std::string banners = join_present({status_banner(*record), evidence_banner(*record)}, "\n\n");
  const std::string text = join_present({record->field("description"), or_default(record->body, "(empty)")}, "\n\n");
  const std::string subtitle =
      fmt::format("{}  •  {}  •  importance {:.1f}", scope_label(entry.scope), item.badge, entry.importance);
  return ui::text_detail(item.title, join_present({banners, text}, "\n\n---\n\n"), subtitle, ui::TextKind::markdown);
}

/// Deletes on the second press for one item.
class ConfirmedDelete {
 public:
  ui::UIActionResult operator()(const ui::UIItem* item) {
    // The exchange disarms on each press and compares with what was armed before. Pressing x on
    // one item arms it for 4 seconds: a press after 3 seconds deletes, a press after 5 seconds
    // asks again, and a press on another item arms that one instead. After a delete, even a failed
    // one, the next press starts over.
    if (std::exchange(armed_key_, "") != item->key || disarm_.expired()) {
      armed_key_ = item->key;
      disarm_ = Deadline(confirmation_time);
      return {.message = "Press x again to delete " + item->title, .message_style = "class:warning"};
    }
    const Outcome deleted = memory::delete_memory(entry_of(*item).path.stem().native());
    if (!deleted) return {.message = "Delete failed: " + deleted.message, .message_style = "class:error"};
    return {.message = "Deleted " + item->title, .refresh = true};
  }

 private:
  // Lives in the handler, which is created anew each time the manager opens, so an armed delete
  // does not carry over to the next opening.
  std::string armed_key_;
  Deadline disarm_;
};

}  // namespace

void show_memory_manager() {
  ui::ResourceBrowser({.title = "Memory",
                       .load_items = load_items,
                       .load_detail = load_detail,
                       .actions = {{.key = "x", .name = "delete", .label = "Delete", .handler = ConfirmedDelete()}},
                       .empty_message = "No persistent memories in this scope.",
                       .presentation = ui::Presentation::document,
                       .pane_labels = {{"MEMORIES", "CONTENT"}}})
      .run();
}

}  // namespace qorvane::commands
