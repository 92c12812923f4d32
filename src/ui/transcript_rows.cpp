/*
 * Turns tool events and diffs into the styled rows of a transcript. `tool_row` takes a name, a
 * hint and a status tail from one event, has `compact_tool_line` fit them to the width, and sets
 * them after a status dot. Consecutive reads take another path: `read_group_row` folds their hints
 * into one row. `emit_simple_diff` filters and folds a diff, then prints through `bg_print`.
 * Nothing is kept between calls, so a row depends on its arguments alone.
 */
#include "ui/transcript_rows.hpp"

#include "base/utf8.hpp"
#include "tui/fit.hpp"
#include "tui/markdown.hpp"
#include "tui/symbols.hpp"
#include "tui/widgets.hpp"
#include "ui/diff_lines.hpp"

namespace qorvane::ui {
namespace {

using tui::Crop;
using tui::Text;

constexpr std::string_view separator = " · ";
constexpr double notable_seconds = 2.0;
constexpr size_t shown_targets = 3;

std::string one_line(std::string_view text) { return collapse_spaces(tui::sanitize(normalize_newlines(text))); }

std::string exit_text(const Json& event) {
  return "exit " + (event["returncode"].is_null() ? "unknown" : event["returncode"].text());
}

Strings success_meta(const Json& event) {
  const std::string& tool = event["tool_name"].str();
  const Json& extra = event["extra"];
  const std::string content = event["content"].text();
  // Lines are newlines plus one, so "a\nb" counts 2. Empty content must be caught first, or it
  // would count 1.
  const int64_t kept = content.empty() ? 0 : static_cast<int64_t>(count_of(content, "\n")) + 1;
  const int64_t all_lines = extra["lines"].is_int() ? extra["lines"].as_int() : kept;
  // No output gives an empty part, which the join drops: a silent command shows "exit 0" alone.
  const std::string lines = all_lines == 0 ? "" : fmt::format("{}L", all_lines);
  if (tool == "terminal.send") return {"sent", lines};
  if (is_one_of(tool, {"terminal.exec", "terminal.read", "terminal.wait"})) {
    // Tested before the tool's name, so a `terminal.exec` that has already finished reads
    // "completed · exit 0" and not "started · running".
    if (extra["completed"].truthy()) return {"completed", exit_text(event)};
    if (tool == "terminal.exec") return {"started", "running"};
    return {replace_all(extra["status"].str_or("running"), "_", " ")};
  }
  if (tool == "shell.exec") return {lines, exit_text(event)};
  const auto counted = [](int64_t count, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", count, count == 1 ? one : many);
  };
  if (tool == "fs.grep") return {counted(extra["matches"].as_int(), "match", "matches")};
  if (tool == "web.search") return {counted(extra["count"].as_int(), "result", "results")};
  // Other tools have no tail of their own; `tool_meta` may still add the time.
  return {};
}

Strings failure_meta(const Json& event) {
  std::string cause = one_line(or_default(event["extra"]["error"].text(), event["content"].text()));
  // "[command exit 2] boom" is cut to "boom" here, and the row reads "exit 2 · boom · /why".
  if (event["tool_name"].str() == "shell.exec") {
    // The result tells the model the exit code in a label of its own; the row says it already.
    if (cause.starts_with("[command exit ") && contains(cause, "]")) cause = trim(split_once(cause, "]").second);
    // A command that the policy, a hook or the user stopped never ran, and has no exit status to show.
    if (to_lower(cause).starts_with("blocked")) return {first_chars(cause, 120), "/why"};
    return {exit_text(event), first_chars(cause, 120), "/why"};
  }
  // The cause goes on at full length: `compact_tool_line` shortens what stands before "/why" and
  // keeps the pointer.
  return {cause, "/why"};
}

Text labelled_row(bool ok, std::string_view label) {
  return Text("  ").add(status_dot(ok)).add(" ").add(label, "accent.dim").add("  ");
}

}  // namespace

ToolLine compact_tool_line(ToolLine line, int width, bool hint_middle) {
  // Flattened before anything is measured, so that the widths below are those of the text shown.
  line.hint = one_line(line.hint);
  line.meta = one_line(line.meta);
  // The cells that are neither hint nor tail. They stand for the spacing written in `labelled_row`
  // and `tool_row`, so a change there needs one here.
  const int fixed = 5 + cell_width(line.name) + (line.hint.empty() ? 0 : 2) + (line.meta.empty() ? 0 : 2);
  // At width 80, with a name of 4 cells and both other parts present, `fixed` is 13 and 67 cells
  // remain. A hint of 20 cells then lets the tail have 47; one of 50 cells leaves it 33. The
  // floors of 8, 12 and 4 keep something of each part on a very narrow console.
  int available = std::max(8, (width > 0 ? width : 80) - fixed);
  // A pointer to a command, and what follows it, must stay visible whole: what comes before gives way.
  // The tail takes half the row, or all that a short hint leaves.
  const int room = std::max({12, available / 2, available - cell_width(line.hint)});
  // A missing word gives `npos`, the largest value, so the minimum is the first pointer present,
  // or `npos` when there is none. A pointer at 0 has nothing before it to cut.
  const size_t pointer = std::min(line.meta.find("/why"), line.meta.find("/debug"));
  if (pointer != std::string::npos && pointer > 0 && cell_width(line.meta) > room) {
    const std::string tail = line.meta.substr(pointer);
    // The separator is taken off before the crop and put back after it, so the cut cannot swallow
    // it. With a room of 33 and the tail "/why · 12.3s" of 12 cells, the head gets 33 - 12 - 3 =
    // 18.
    const std::string head = remove_suffix(line.meta.substr(0, pointer), separator);
    const int head_room = std::max(2, room - cell_width(tail) - cell_width(separator));
    line.meta = tui::crop_cells(head, head_room) + std::string(separator) + tail;
  } else {
    line.meta = tui::crop_cells(line.meta, room);
  }
  available -= cell_width(line.meta);
  // The hint gets what the tail really used, not the room it was allowed.
  line.hint = tui::crop_cells(line.hint, std::max(4, available), hint_middle ? Crop::middle : Crop::end);
  return line;
}

std::string tool_meta(const Json& event) {
  Strings parts = event["ok"].truthy() ? success_meta(event) : failure_meta(event);
  const double elapsed = event["elapsed"].as_double();
  // Added after any "/why", so it belongs to the part that `compact_tool_line` keeps whole. 1.9
  // seconds add nothing; 12.34 show as "12.3s".
  if (elapsed >= notable_seconds) parts.push_back(fmt::format("{:.1f}s", elapsed));
  return join_present(parts, separator);
}

std::string tool_hint(const Json& event) {
  return event["summary"].str_or(event["display_name"].str_or(event["tool_name"].str()));
}

Text status_dot(bool ok) { return Text(tui::symbols::DOT, ok ? "success" : "error"); }

Text tool_row(const Json& event, int width) {
  // A shell command is cut at its end, so its start stays readable; other hints lose their middle
  // and keep both ends.
  const ToolLine line = compact_tool_line(
      {event["display_name"].str_or(event["tool_name"].str_or("tool")), tool_hint(event), tool_meta(event)}, width,
      event["tool_name"].str() != "shell.exec");
  Text row = labelled_row(event["ok"].truthy(), line.name).add(line.hint, "muted");
  if (!line.meta.empty()) row.add("  ").add(line.meta, "muted");
  return row;
}

ReadCategory read_category(std::string_view tool_name) {
  if (tool_name == "fs.grep") return ReadCategory::search;
  if (is_one_of(tool_name, {"fs.ls", "fs.list"})) return ReadCategory::list;
  // Any name without a case of its own counts as a read.
  return tool_name.starts_with("memory.") ? ReadCategory::memory : ReadCategory::read;
}

Text read_group_row(ReadCategory category, const Strings& hints) {
  if (hints.empty()) return {};
  // Indexed by the value of the category, so the pairs must stand in the order of the
  // `ReadCategory` enumerators.
  constexpr std::array<std::pair<std::string_view, std::string_view>, 4> wording = {
      {{"Read", "source"}, {"Search", "result"}, {"List", "location"}, {"Memory", "source"}}};
  const auto [name, noun] = wording[static_cast<size_t>(category)];
  std::string label(name);

  Strings targets = unique_items(hints);
  // Counted after duplicates go and before the list is cut: five different files give "5 sources",
  // three names and "+2".
  const size_t count = targets.size();
  targets.resize(std::min(count, shown_targets));
  if (category == ReadCategory::search && contains(hints.front(), " in ")) {
    const std::string query = first_chars(trim(split_once(hints.front(), " in ").first), 40);
    if (!query.empty()) label += " \"" + query + '"';
    for (std::string& target : targets) {
      if (contains(target, " in ")) target = trim(split_once(target, " in ").second);
    }
  }

  Strings parts = tui::shortest_unique(targets);
  parts.insert(parts.begin(), count_noun(static_cast<int64_t>(count), noun));
  if (count > shown_targets) parts.push_back(fmt::format("+{}", count - shown_targets));
  // A search of the whole project names no place: its row ends at the count, not on a bare separator.
  return labelled_row(true, label).add(join_present(parts, separator), "muted");
}

void bg_print(tui::Console& console, const Text& row, int width) {
  // Named so that it lives until the function returns; an unnamed temporary would be gone before
  // the print.
  const auto as_written = tui::authored_styles();
  console.print(tui::SurfaceRow(row, width));
}

void bg_print(tui::Console& console, const std::vector<Text>& rows) {
  tui::Group group;
  for (const Text& row : rows) group.add(tui::SurfaceRow(row));
  const auto as_written = tui::authored_styles();
  console.print(group);
}

void print_markdown(tui::Console& console, std::string_view content) {
  console.print(tui::Markdown(std::string(content)));
}

Text change_counts(const std::vector<DiffLine>& lines) {
  const auto count = [&](DiffLine::Kind kind) { return std::ranges::count(lines, kind, &DiffLine::kind); };
  return Text(fmt::format("+{}", count(DiffLine::Kind::added)), "success")
      .add(" ")
      .add(fmt::format("−{}", count(DiffLine::Kind::deleted)), "error");
}

void emit_simple_diff(tui::Console& console, std::string_view diff_text, int depth, int cap) {
  std::vector<DiffLine> changes = classify_diff(diff_text);
  // Context lines go first, so `cap` counts changes alone, and a diff without any prints nothing,
  // not even the counts.
  std::erase_if(changes, [](const DiffLine& line) { return !line.is_change(); });
  if (changes.empty()) return;

  const std::string indent = repeat("  ", std::max(depth, 0) + 1);
  std::vector<Text> rows;
  for (const DiffLine& line : changes) {
    // The first character of a changed line is its mark and is drawn against the bar, so the text
    // must not be empty. The rest is cut at 96.
    rows.push_back(Text(indent)
                       .add(fmt::format("{:>4} ", line.number), "muted")
                       .add(fmt::format("┃{}{}", line.text.front(), ellipsize(line.text.substr(1), 96)),
                            line.kind == DiffLine::Kind::added ? "success" : "error"));
  }
  tui::fold_middle(rows, cap > 0 ? cap : default_diff_cap, [&](size_t hidden) {
    return Text(fmt::format("{}     … {} more change(s) · /detail on for full", indent, hidden), "muted");
  });
  // Inserted after the fold, so the heading neither uses up the cap nor gets hidden. It counts
  // `changes`, not the folded rows, so its totals include the hidden lines.
  rows.insert(rows.begin(), Text(indent).add("▍", "accent").add(" ").add(change_counts(changes)));
  bg_print(console, rows);
}

}  // namespace qorvane::ui
