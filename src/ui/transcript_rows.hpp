#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "tui/console.hpp"
#include "ui/diff_lines.hpp"

/// The rows of a transcript, built from events alone. Text from an event is always shown literally.
namespace qorvane::ui {

struct ToolLine {
  std::string name;
  std::string hint;
  std::string meta;
};
/// Fitted to `width` cells (80 when 0).
ToolLine compact_tool_line(ToolLine line, int width, bool hint_middle = true);

/// The status tail of a tool row: "3L · exit 0", "2 matches", "boom · /why · 12.3s".
std::string tool_meta(const Json& event);
/// The event's summary, else its display name, else the tool's name.
std::string tool_hint(const Json& event);
tui::Text status_dot(bool ok);
tui::Text tool_row(const Json& event, int width);

enum class ReadCategory { read, search, list, memory };
ReadCategory read_category(std::string_view tool_name);
/// The one row of consecutive reads; empty without hints.
tui::Text read_group_row(ReadCategory category, const Strings& hints);

/// Prints one full-width row on the `surface` background, in its styles as written. Width 0 is the console's.
void bg_print(tui::Console& console, const tui::Text& row, int width = 0);
/// Several such rows as one print, which another thread's output cannot come between.
void bg_print(tui::Console& console, const std::vector<tui::Text>& rows);
void print_markdown(tui::Console& console, std::string_view content);

inline constexpr int default_diff_cap = 30;
/// "+3 −1".
tui::Text change_counts(const std::vector<DiffLine>& lines);
/// The changed lines of a unified diff, folded beyond `cap` (the default when not positive). Nothing when none changed.
void emit_simple_diff(tui::Console& console, std::string_view diff_text, int depth = 0, int cap = default_diff_cap);

}  // namespace qorvane::ui
