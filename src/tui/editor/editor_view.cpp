/*
 * Draws the editor as four bands: header, input, completion menu and a bottom row. One fold layout
 * of the text serves for sizing the bands, placing the menu and drawing the input. The scroll row
 * lives in the draft, so it carries over from one drawing to the next. Mouse handlers change the
 * input through edit(), under the same rules for undo, selection and menu as keys. Once the
 * application is done, only the header and the plain input are drawn, or nothing for a withdrawn
 * read.
 */
#include <set>

#include "tui/editor/line_editor.hpp"
#include "tui/fit.hpp"

namespace qorvane::tui {

void LineEditor::draw(const Canvas& canvas) {
  const bool done = app_->done();
  // An end that finish() did not record counts as withdrawn.
  if (done && draft_.end.value_or(EditEnd::withdrawn) == EditEnd::withdrawn) return;
  const Text prompt = options_.prompt ? options_.prompt() : Text();
  const int indent = prompt.width();
  const TextLayout layout(input_.text(), canvas.width() - indent);

  // The header and the toolbar have their rows; of what is left, the menu gets what the input leaves, or half.
  const int header_rows = options_.header ? options_.header(canvas) : 0;
  const int room = std::max(canvas.height() - header_rows - 1, 1);
  // With 20 rows of room, a menu of 10 and a text of 15, the menu may take max(5, 10) = 10 and the
  // input scrolls in the other 10.
  const int menu_rows =
      draft_.menu && !done ? std::min(draft_.menu->height(), std::max(room - layout.height(), room / 2)) : 0;
  const int input_rows = std::min(layout.height(), room - menu_rows);
  const auto parts = canvas.split_rows({{header_rows}, {input_rows}, {menu_rows}, {1}});

  draw_input(parts[1].sub({indent, 0, canvas.width(), input_rows}), layout);
  parts[1].put({0, 0}, prompt);
  if (done) return;
  if (draft_.menu) {
    // The menu is placed by its first entry, but the highlighted one may replace more and leave
    // the cursor before that anchor, hence the min. One cell less makes up for the blank that the
    // menu draws before each entry.
    const int x = indent + layout.point_of(std::min(draft_.menu->anchor(), input_.cursor())).x - 1;
    draft_.menu->draw(parts[2], x, [this](size_t index) {
      edit([&] {
        // The press arrives after drawing, when the menu may already have closed.
        if (draft_.menu) std::exchange(draft_.menu, std::nullopt)->highlight(index, input_);
      });
    });
  }
  if (const Text bottom = bottom_row(canvas.width()); !bottom.empty()) parts[3].put({0, 0}, bottom);
}

/// Scrolls no further than it takes to show the cursor.
void LineEditor::draw_input(const Canvas& canvas, const TextLayout& layout) {
  if (canvas.height() == 0) return;
  const Point cursor = layout.point_of(input_.cursor());
  int& top = draft_.top_row;
  // The clamp brings the cursor into view: in 3 rows with the cursor on row 5, a top of 0 becomes
  // 3. The min then pulls the view back when the text has shrunk, so that no rows below its end
  // are shown.
  top = std::min(std::clamp(top, cursor.y - canvas.height() + 1, cursor.y), layout.height() - canvas.height());
  for (int y = 0; y < canvas.height(); ++y) canvas.put({0, y}, styled_row(layout.row(top + y)));
  if (app_->done()) return;

  const Point shown{cursor.x, cursor.y - top};
  if (!draft_.suggestion.empty()) {
    canvas.put(shown, crop_cells(draft_.suggestion, std::max(canvas.width() - shown.x - 1, 0)), "class:suggestion");
  }
  canvas.show_cursor(shown);
  // The handler outlives this layout, so it takes the width and folds the current text anew.
  canvas.on_mouse([this, width = canvas.width()](const Mouse& mouse) {
    const bool drags = mouse.action == Mouse::Action::drag;
    if (!drags && mouse.action != Mouse::Action::press) return;
    edit([&] {
      // A drag keeps the anchor it has, or starts one at the cursor that the press placed; a press
      // drops the old selection.
      draft_.anchor = drags ? std::optional(draft_.anchor.value_or(input_.cursor())) : std::nullopt;
      input_.set_cursor(TextLayout(input_.text(), width).position_at({mouse.x, draft_.top_row + mouse.y}));
      keeps_.selection = drags;
    });
  });
}

Text LineEditor::styled_row(TextRange row) const {
  const TextRange selected = app_->done() ? TextRange{} : selection().value_or(TextRange{});
  // The row is cut at each edge of the selection and the atoms, so each piece has one style and
  // testing its first byte is enough. A row 0–10 with 3–6 selected is cut at 3, 6 and 10. Edges
  // outside the row are clamped to its ends, where they add at most an empty piece.
  std::set<size_t> cuts{row.to};
  const auto cut_around = [&](TextRange range) {
    for (const size_t edge : {range.from, range.to}) cuts.insert(std::clamp(edge, row.from, row.to));
  };
  cut_around(selected);
  std::ranges::for_each(input_.atoms(), cut_around);

  Text text;
  size_t from = row.from;
  for (const size_t to : cuts) {
    const bool in_atom = std::ranges::any_of(input_.atoms(), [&](TextRange atom) { return atom.holds(from); });
    // The selection's style wins over that of an atom.
    const std::string style = selected.holds(from) ? "reverse" : in_atom ? options_.atom_style : "";
    text.add(TextLayout::shown(TextRange{from, to}.of(input_.text())), style);
    from = to;
  }
  return text;
}

Text LineEditor::bottom_row(int columns) const {
  if (!draft_.search) return options_.toolbar ? options_.toolbar(columns) : Text();
  return Text(draft_.search->failing ? "history search (no match): " : "history search: ", "class:suggestion")
      .add(draft_.search->query);
}

}  // namespace qorvane::tui
