/*
 * Draws the list pane and turns mouse events on it into selection changes. A draw first settles
 * the scroll position in the model, then paints the visible rows through a RowPainter that keeps
 * the folded query for that draw. The mouse handler reads the same scroll position, so a click
 * finds the row last drawn there.
 */
#include "base/utf8.hpp"
#include "tui/fit.hpp"
#include "ui/browser/views.hpp"

namespace qorvane::ui {
namespace {

using tui::Canvas;
using tui::Text;

constexpr int min_field_cells = 12;
constexpr int min_inline_subtitle_cells = 8;

/// The field with the characters that the filter found; none are marked unless it found all.
Text highlighted(std::string_view field, std::string_view query, std::string_view style) {
  // The query is eaten from the front, one folded character at a time. Query "ac" on "abc" marks a
  // and c; "ax" marks a, but x is left over, so the last line discards the marks and returns the
  // plain field.
  Text text;
  for (size_t at = 0; at < field.size();) {
    if (query.empty()) return text.add(field.substr(at), style);
    const size_t next = next_grapheme(field, at);
    const std::string_view glyph = field.substr(at, next - at);
    const std::string folded = case_fold(glyph);
    const bool found = query.starts_with(folded);
    if (found) query.remove_prefix(folded.size());
    text.add(glyph, found ? "class:search.match" : style);
    at = next;
  }
  return query.empty() ? text : Text(field, style);
}

struct RowPainter {
  const BrowserModel& model;
  int width;
  // Folded and trimmed like the query in BrowserModel::filter, so that the marks follow what the
  // filter matched. It reads `model`, which must be declared before it.
  std::string query = trim(case_fold(model.list_query()));

  Text field(std::string_view text, int cells, std::string_view style) const {
    return highlighted(tui::truncate_display(plain_line(text), cells, "…"), query, style);
  }

  Text first_row(int index) const {
    const UIItem& item = *model.rows()[index];
    const bool selected = index == model.selected();
    const bool numbered = item.ordinal.empty() && model.options.presentation == Presentation::timeline;
    // Counts down to the last row: of 12 rows the first gets "12  " and the last "01  ".
    const std::string ordinal = numbered ? fmt::format("{:02}  ", std::ssize(model.rows()) - index) : item.ordinal;
    const std::string badge = item.badge.empty() ? "" : to_upper(plain_line(item.badge)) + "  ";
    const std::string status = item.status.empty() ? "" : "  " + item.status;
    // At width 80 with the status "  ok", no badge and no ordinal, 76 cells are spare and the
    // title gets at most 69. A title 20 cells wide then leaves 47 for the inline subtitle.
    const int spare = width - cell_width(status) - cell_width(badge);
    const Text title = field(item.title, std::max(spare - cell_width(ordinal) - 7, min_field_cells),
                             selected ? "class:list.title.selected" : "class:list.title");

    Text row(selected ? " › " : "   ", "class:list.marker");
    row.add(ordinal, "class:muted").add(badge, "class:list.badge").add(title);
    const int room = spare - cell_width(ordinal) - title.width() - 9;
    if (model.options.presentation == Presentation::operations && !item.subtitle.empty() &&
        room >= min_inline_subtitle_cells) {
      row.add("  —  ", "class:muted").add(field(item.subtitle, room, "class:list.subtitle"));
    }
    return row.add(status, item.status_style);
  }

  Text second_row(int index) const {
    return Text(model.options.presentation == Presentation::timeline ? "     │ " : "     ", "class:timeline.rail")
        .add(field(model.rows()[index]->subtitle, std::max(width - 8, min_field_cells), "class:list.subtitle"));
  }
};

void handle_mouse(BrowserModel& model, const tui::Mouse& mouse, int row_height) {
  using enum tui::Mouse::Action;
  if (mouse.action == wheel_up || mouse.action == wheel_down) {
    model.select(model.selected() + (mouse.action == wheel_up ? -2 : 2));
  }
  const int index = model.list_scroll + mouse.y / row_height;
  if (mouse.action != release || index >= std::ssize(model.rows())) return;
  model.focus = Pane::list;
  model.select(index);
  if (!model.is_wide()) model.view_selected();
}

}  // namespace

void draw_list(const Canvas& canvas, BrowserModel& model) {
  const int row_height = model.options.presentation == Presentation::operations ? 1 : 2;
  canvas.on_mouse([&model, row_height](const tui::Mouse& mouse) { handle_mouse(model, mouse, row_height); });
  const int count = static_cast<int>(model.rows().size());
  if (count == 0) {
    canvas.put({2, 1}, model.item_count() > 0 ? "No matches." : model.options.empty_message, "class:muted");
    return;
  }

  // A 30-row screen with two-line rows wants (30 - 7) / 2 = 11 rows. Capping the capacity at that
  // leaves canvas lines over for the "more" line.
  const int wanted = std::max((model.size().rows - chrome_rows) / row_height, 3);
  const int capacity = std::clamp(canvas.height() / row_height, 1, wanted);
  // Keeps the selected row visible: with 11 rows shown and row 20 selected, the scroll stays
  // within 10 to 20. Capacity is at least 1, so the lower bound cannot exceed the upper.
  model.list_scroll = std::clamp(model.list_scroll, model.selected() - capacity + 1, model.selected());
  const int end = std::min(model.list_scroll + capacity, count);
  const RowPainter painter{model, canvas.width()};
  int y = 0;
  for (int index = model.list_scroll; index < end; ++index, y += row_height) {
    const Canvas row =
        canvas.sub({0, y, canvas.width(), row_height}).filled(index == model.selected() ? "class:list.selected" : "");
    row.put({0, 0}, painter.first_row(index));
    if (row_height > 1) row.put({0, 1}, painter.second_row(index));
  }
  if (end < count) canvas.put({0, y}, fmt::format("     ↓ {} more", count - end), "class:muted");
}

}  // namespace qorvane::ui
