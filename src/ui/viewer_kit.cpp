/*
 * Fits labels and row items to a width in cells, and holds the table of styles for the viewers.
 */
#include "ui/viewer_kit.hpp"

#include "base/utf8.hpp"

namespace qorvane::ui {

std::string crop_cells(std::string_view text, int width) {
  if (cell_width(text) <= width) return std::string(text);
  // "abcdef" at width 4 becomes "abcd…". A negative width counts as 0 and leaves the "…" alone.
  return first_cells(text, std::max(0, width)) + "…";
}

tui::Text fit_whole(const std::vector<tui::Text>& items, int width) {
  tui::Text fitted;
  int used = 0;
  for (const tui::Text& item : items) {
    used += item.width();
    // Stops instead of skipping: widths of 5, 9 and 2 in 10 cells give the first item alone,
    // though the third would still fit.
    if (used > width) break;
    fitted.add(item);
  }
  return fitted;
}

const StyleClasses& viewer_style_table() {
  // Built once, on the first call, even when threads race for it. The returned reference stays
  // valid until the program exits.
  static const StyleClasses table = {
      {"root", "bg:#0d1117 #e6edf3"},
      {"header", "bold #4ade80"},
      {"header.path", "bold #a78bfa"},
      {"dim", "#6b7d6b"},
      {"help", "#6b7d6b italic"},
      {"border", "#5b6b7e"},
      {"border.manual", "bold #fbbf24"},
      {"border.pending", "#5b6b7e"},
      {"border.running", "bold #e3b341"},
      {"border.done", "bold #4ade80"},
      {"border.failed", "bold #f85149"},
      {"border.paused", "bold #e3b341"},
      {"nid", "bold #a78bfa"},
      {"nfile", "#8b949e"},
      {"flow", "#5b6b7e"},
      {"flow.label", "#d2a8ff"},
      {"loop", "#60a5fa"},
      {"loop.label", "#60a5fa"},
      {"st.pend", "#8b949e"},
      {"st.run", "bold #e3b341"},
      {"st.done", "bold #4ade80"},
      {"st.fail", "bold #f85149"},
      {"st.paused", "bold #e3b341"},
      {"selected", "bold #f0f6fc"},
      {"inspector.title", "bold #a78bfa"},
      {"inspector.label", "#8b949e"},
      {"inspector.value", "#e6edf3"},
      {"statusbar", "bg:#161b22 #8b949e"},
      {"scrollbar.thumb", "bold #3f4a56"},
      {"scrollbar.rail", "#21262d"},
      {"side", "#5b6b7e"},
      {"side.label", "#d2a8ff"},
  };
  return table;
}

}  // namespace qorvane::ui
