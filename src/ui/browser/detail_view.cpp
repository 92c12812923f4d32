/*
 * Draws the detail pane: the help if it is open, a notice if nothing is selected, and otherwise
 * the visible lines from the pane's scroll position down. LinePainter wraps each line into screen
 * rows, and the same rows_of both measures the last page and paints, so the two agree on heights.
 * Drawing also acts on the pane: it pulls `scroll` back into range and leaves mouse handlers that
 * later move the pane or fold its sections.
 */
#include "tui/fit.hpp"
#include "tui/symbols.hpp"
#include "ui/browser/views.hpp"

namespace qorvane::ui {
namespace {

using tui::Canvas;
using tui::Text;

struct TimelineMark {
  std::string_view glyph;
  std::string style;
};

TimelineMark timeline_mark(const UILine& heading) {
  // The state is judged before the words, so a failed heading that begins with "AI" gets the
  // failure mark.
  if (heading.state == LineState::failed) return {tui::symbols::FAIL, "class:timeline.failed"};
  if (heading.state == LineState::ok) return {tui::symbols::OK, "class:timeline.tool"};
  const std::string text = to_upper(heading.text);
  if (starts_with_any(text, {"PROMPT", "USER"})) return {tui::symbols::DOT, "class:timeline.user"};
  if (starts_with_any(text, {"AI", "ASSISTANT"})) return {tui::symbols::DOT, "class:timeline.ai"};
  return {"├", "class:timeline.tool"};
}

/// Lays the lines of the shown detail out as rows of the pane.
struct LinePainter {
  const Canvas& canvas;
  const DetailPane& pane;
  Presentation presentation;

  // The matches hold byte offsets into the line's sanitised text, so `text` must be that same
  // text, or the marks would fall on the wrong letters.
  Text with_matches(int index, std::string_view text, std::string_view style) const {
    const auto& matches = pane.matches();
    Text marked;
    size_t at = 0;
    // Matches are stored in line order, so a binary search finds the first one of this line. For
    // "foo" in "foo bar foo", the rounds mark bytes 0 to 3 and 8 to 11, and `at` carries the end
    // of each so that " bar " between them keeps the plain style.
    for (auto match = std::ranges::lower_bound(matches, index, {}, &DetailPane::Match::line);
         match != matches.end() && match->line == index && match->end <= text.size(); at = match++->end) {
      const bool current = match - matches.begin() == pane.current_match();
      marked.add(text.substr(at, match->start - at), style)
          .add(text.substr(match->start, match->end - match->start),
               current ? "class:search.match.current" : "class:search.match");
    }
    return marked.add(text.substr(at), style);
  }

  /// Wraps the body beside its prefix, with `margin` before the rows that continue it.
  tui::Lines hang(const Text& prefix, const Text& margin, const Text& body) const {
    tui::Lines rows;
    for (const tui::Line& line : canvas.lines(body)) {
      // The body gets what the prefix leaves: a width of 40 beside a prefix of 4 cells wraps at
      // 36. At least one cell is kept, however narrow the pane.
      for (const tui::Line& part : tui::wrap_line(line, std::max(canvas.width() - prefix.width(), 1))) {
        // Only the very first row takes the prefix; wrapped parts and further lines of the body
        // take the margin.
        tui::Line row = canvas.lines(rows.empty() ? prefix : margin).front();
        tui::append_line(row, part);
        rows.push_back(std::move(row));
      }
    }
    return rows;
  }

  tui::Lines timeline_heading(int index, const UILine& line) const {
    // The mark is taken apart into copies, so that the style can be added to below.
    auto [glyph, style] = timeline_mark(line);
    std::string_view fold;
    if (pane.folding()) {
      const int section = pane.section_of(index);
      fold = pane.detail()->expanded_sections.contains(section) ? "▼" : "▶";
      if (section == pane.selected_section()) style += " reverse";
    }
    const Text prefix(fmt::format(" {}{} ", fold, glyph), style);
    // The find's offsets hold only in a heading that lost no markup.
    const std::string text = plain(line.text);
    // The margin is as many blanks as the prefix is wide, so a long heading continues under its
    // own text, not under the glyph.
    return hang(prefix, Text(std::string(prefix.width(), ' ')),
                text == tui::sanitize(line.text) ? with_matches(index, text, style) : Text(text, style));
  }

  tui::Lines rows_of(int index) const {
    const UILine& line = pane.detail()->lines[index];
    // A diff gets no rail even in a timeline; its lines are drawn like those of the plain
    // presentation.
    const bool timeline = presentation == Presentation::timeline && pane.detail()->kind != DetailKind::diff;
    if (timeline && line.style == heading_style) return timeline_heading(index, line);
    const std::string style =
        line.state == LineState::failed ? "class:detail.failed" : or_default(line.style, "class:detail");
    const Text prefix = timeline ? Text(" │  ", "class:timeline.rail")
                                 : Text(presentation == Presentation::document ? "   " : " ", style);
    return hang(prefix, prefix, with_matches(index, tui::sanitize(line.text), style));
  }

  /// The first position from which all the rest fits, so that the last page is full and its end can be read.
  int last_page(const std::vector<int>& visible, int height) const {
    // Counts back from the end. With lines of 1, 1, 3 and 2 rows and a height of 5, the last two
    // use it up, the next one overruns it, and the result is position 2.
    int position = static_cast<int>(visible.size());
    for (; position > 0; --position) {
      height -= static_cast<int>(rows_of(visible[position - 1]).size());
      if (height < 0) break;
    }
    // A last line taller than the pane would leave the position past the end, so it is capped to
    // start at that line. With no lines at all, the result is 0.
    return std::max(std::min(position, static_cast<int>(visible.size()) - 1), 0);
  }
};

/// `line` is the detail's line under the area, if any.
void take_mouse(const Canvas& area, DetailPane& pane, std::optional<int> line) {
  // Handlers run after the drawing, when the pane may hold another detail. The pointer kept in
  // `shown` is only compared, so a click meant for the old detail does not fold a section of the
  // new one. The pane is held by reference and must outlive the handlers.
  area.on_mouse([&pane, line, shown = pane.detail()](const tui::Mouse& mouse) {
    using enum tui::Mouse::Action;
    if (mouse.action == wheel_up || mouse.action == wheel_down) pane.move(mouse.action == wheel_up ? -3 : 3);
    if (mouse.action == release && line && pane.detail() == shown) pane.toggle_section(*line);
  });
}

}  // namespace

void draw_detail(const Canvas& canvas, BrowserModel& model) {
  DetailPane& pane = model.detail;
  if (model.help_open) {
    canvas.write(0, help_screen(model), true);
    return;
  }
  if (!pane.detail()) {
    canvas.put({2, 1}, "Select an item to see its details.", "class:muted");
    return;
  }

  // Covers the whole area without a line, so that the wheel also works where no row is drawn.
  take_mouse(canvas, pane, std::nullopt);
  const LinePainter painter{canvas, pane, model.options.presentation};
  const std::vector<int> visible = pane.visible_lines();
  const int height = std::min(pane.body_height, canvas.height());
  // Only here are the width and so the row heights known, so the scroll set by a jump, a fold or a
  // resize is brought into range at drawing time.
  pane.scroll = std::clamp(pane.scroll, 0, painter.last_page(visible, height));
  int position = pane.scroll;
  int y = 0;
  for (; position < std::ssize(visible) && y < height; ++position) {
    for (const tui::Line& row : painter.rows_of(visible[position])) {
      take_mouse(canvas.row(y), pane, visible[position]);
      canvas.put({0, y++}, row);
    }
  }
  // The number counts lines of the detail still to come, not the rows they would wrap into:
  // stopping at position 10 of 25 shows 15.
  if (position < std::ssize(visible)) {
    canvas.put({0, y + 1}, fmt::format("  ↓ {} more lines", std::ssize(visible) - position), "class:muted");
  }
}

}  // namespace qorvane::ui
