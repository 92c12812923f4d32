/*
 * Turns task records into styled lines and prints them to the console as they change.
 * `display_live_task_list` remembers per agent what it last printed and shows just the
 * differences, while `display_live_retask` keeps no memory and prints the changes it is handed.
 * Both build their lines with `task_line`.
 */
#include "work/displays.hpp"

#include "base/locked.hpp"
#include "base/text.hpp"
#include "tui/console.hpp"

namespace qorvane::work {
namespace {

struct Look {
  std::string_view status;
  std::string_view mark;
  std::string_view style;
};
constexpr std::array<Look, 9> looks{{
    {"in_progress", "▶", "accent"},
    {"doing", "▶", "accent"},
    {"submitted", "?", "warning"},
    {"blocked", "!", "warning"},
    {"rejected", "✗", "error"},
    {"completed", "✓", "success"},
    {"done", "✓", "success"},
    {"skipped", "–", "muted"},
    {"deleted", "✗", "muted"},
}};
// For any status the table lacks.
constexpr Look open_look{"", "○", "muted"};

/// What was last printed of one agent's list.
struct Shown {
  // The last printed line by work id and task id joined.
  std::map<std::string, std::string> lines;
  // Empty until the first printing, so that one always gets a header.
  std::optional<size_t> done;
};

std::string header(std::string_view kind, std::string_view name, int64_t done, int64_t total) {
  return tui::markup("[bold]{}[/] [muted]· {}  {}/{} done[/]", kind, name, done, total);
}

}  // namespace

std::string task_line(std::string_view status, std::string_view id, std::string_view subject, std::string_view remark) {
  const auto found = std::ranges::find(looks, status, &Look::status);
  const Look& look = found == looks.end() ? open_look : *found;
  const std::string line =
      tui::styled(look.mark, look.style) + tui::markup(" [muted]{}[/] {}", id, collapse_spaces(subject));
  return remark.empty() ? line : line + tui::markup("  [muted]{}[/]", remark);
}

std::string task_line(const Json& task) {
  // Shown only strictly between the ends: 40 gives "40%", while 0 and 100 give no remark.
  const int64_t progress = task["progress"].as_int();
  return task_line(task["status"].str(), task["id"].str(), task["subject"].str(),
                   progress > 0 && progress < 100 ? fmt::format("{}%", progress) : "");
}

void display_live_task_list(const Json::Array& tasks, const std::string& agent_id) {
  static Locked<std::map<std::string, Shown>> shown_by_agent;
  // Held until after printing, so that output of concurrent calls does not mix.
  const auto all_shown = shown_by_agent.lock();
  Shown& shown = (*all_shown)[agent_id];
  Strings lines;
  size_t done = 0;
  size_t total = 0;
  for (const Json& task : tasks) {
    // Deleted tasks leave the total: five tasks with two completed and one deleted show 2/4.
    done += task["status"].str() == "completed";
    total += task["status"].str() != "deleted";
    const std::string line = "  " + task_line(task);
    // Stores the new line and compares the old one in one step. A task not seen before compares
    // against an empty string and is therefore printed.
    if (std::exchange(shown.lines[task["work_id"].str() + task["id"].str()], line) != line) lines.push_back(line);
  }
  // Returns before the count is stored, so a count that changed alone is shown with the next
  // changed line.
  if (lines.empty()) return;
  if (std::exchange(shown.done, done) != done)
    lines.insert(lines.begin(), header("Tasks", agent_id, static_cast<int64_t>(done), static_cast<int64_t>(total)));
  tui::console().print(join(lines, "\n"));
}

void display_live_retask(const Json& summary) {
  Strings lines{header("Your checklist", summary["title"].str(), summary["done"].as_int(), summary["total"].as_int())};
  for (const Json& task : summary["changed"].items())
    lines.push_back("  " + task_line(task["status"].str(), task["id"].str(), task["title"].str()));
  tui::console().print(join(lines, "\n"));
}

}  // namespace qorvane::work
