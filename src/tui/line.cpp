/*
 * Measures, crops, pads, wraps and encodes lines of styled spans. Both ways of wrapping join the
 * spans' text into one string, choose byte ranges in it, and leave it to one cutter to map these
 * back onto the spans, so a style survives a break inside its span. Positions are bytes while
 * widths are terminal cells, and the two must not be mixed up. Encoding writes the change from one
 * style to the next and ends with the default style.
 */
#include "tui/line.hpp"

#include <ranges>

#include "base/utf8.hpp"

namespace qorvane::tui {
namespace {

struct Range {
  size_t from = 0;
  size_t to = 0;
};

/// Cuts a line at byte ranges of its text, which are in order.
Lines slice(const Line& line, const std::vector<Range>& ranges) {
  Lines pieces;
  size_t index = 0;
  size_t span_start = 0;
  for (const Range& range : ranges) {
    Line& piece = pieces.emplace_back();
    // `index` and `span_start` carry over from range to range, which is why the ranges must
    // ascend. With spans "abc" and "def", the ranges 0 to 2 and 3 to 6 give "ab" and "def": the
    // first stops inside "abc", the second resumes there, finds nothing left for it, and moves on.
    for (; index < line.size() && span_start < range.to; span_start += line[index++].text.size()) {
      const Span& span = line[index];
      const size_t span_end = span_start + span.text.size();
      const size_t from = std::max(range.from, span_start);
      const size_t to = std::min(range.to, span_end);
      if (from < to) piece.push_back({span.style, span.text.substr(from - span_start, to - from)});
      if (span_end > range.to) break;
    }
  }
  return pieces;
}

/// The end of the most clusters from `at` that fit, but at least one; and whether the last of them is wide.
std::pair<size_t, bool> fitting_end(std::string_view text, size_t at, int width) {
  bool wide = false;
  for (int used = 0; at < text.size();) {
    const size_t next = next_grapheme(text, at);
    const int cells = cell_width(text.substr(at, next - at));
    // The first cluster is taken whatever its width, so that callers that loop move on even where
    // a wide glyph meets a width of 1.
    if (used > 0 && used + cells > width) break;
    used += cells;
    wide = cells > 1;
    at = next;
  }
  return {at, wide};
}

Lines break_line(const Line& line, int width) {
  if (line_width(line) <= width) return {line};
  const std::string whole = line_text(line);
  const std::string_view text = whole;
  std::vector<Range> ranges;
  for (size_t at = 0; at < text.size();) {
    auto [end, after_wide] = fitting_end(text, at, width);
    size_t next = end;
    if (end < text.size()) {
      // Scripts of wide glyphs have no blanks, and break anywhere.
      const std::string_view row = text.substr(at, end - at + 1);
      // The row includes the byte after the fitting part, so that a blank there counts: "hello
      // world" at width 5 breaks after "hello" and goes on at "world".
      const size_t blank = row.rfind(' ');
      const size_t word_end = blank == row.npos ? row.npos : row.find_last_not_of(' ', blank);
      // The byte past the fit is left out here, as a bar stays on the row that it ends and must
      // fit.
      const size_t bar = row.substr(0, row.size() - 1).rfind('|');
      if (word_end != row.npos && !(after_wide && text[end] != ' ')) {
        end = at + word_end + 1;
      } else if (blank == row.npos && bar != row.npos && bar > 0) {
        end = at + bar + 1;  // a word of alternatives, such as a usage, breaks after one of them
      }
      // Blanks at the break belong to neither row; when only blanks are left, the text ends here.
      next = std::min(text.find_first_not_of(' ', end), text.size());
    }
    ranges.push_back({at, end});
    at = next;
  }
  return ranges.empty() ? Lines{line} : slice(line, ranges);
}

}  // namespace

int line_width(const Line& line) {
  int width = 0;
  for (const Span& span : line) width += cell_width(span.text);
  return width;
}

std::string line_text(const Line& line) {
  std::string text;
  for (const Span& span : line) text += span.text;
  return text;
}

void append_line(Line& line, const Line& more) { line.insert(line.end(), more.begin(), more.end()); }

Line join_lines(Lines lines) {
  Line joined;
  for (Line& line : lines) {
    if (&line != &lines.front()) joined.push_back({{}, " "});
    std::ranges::move(line, std::back_inserter(joined));
  }
  return joined;
}

Line crop_line(Line line, int width, std::string_view mark) {
  if (line_width(line) <= width) return line;
  if (width <= 0) return {};
  if (cell_width(mark) > width) mark = "";
  int room = width - cell_width(mark);
  for (size_t i = 0; i < line.size(); ++i) {
    const int cells = cell_width(line[i].text);
    // `room` already leaves space for the mark, which takes the style of the span that is cut.
    // "abc" and "def" cropped to 4 cells with "~" give "abc~".
    if (cells > room) {
      line[i].text = first_cells(line[i].text, room).append(mark);
      line.resize(i + 1);
    }
    room -= cells;
  }
  return line;
}

Line pad_line(Line line, int width, Justify justify, const Style& style) {
  const int spare = width - line_width(line);
  if (spare <= 0) return line;
  const int before = justify == Justify::right ? spare : justify == Justify::center ? spare / 2 : 0;
  if (before > 0) line.insert(line.begin(), {style, std::string(before, ' ')});
  if (spare > before) line.push_back({style, std::string(spare - before, ' ')});
  return line;
}

Lines wrap_line(const Line& line, int width) {
  const std::string text = line_text(line);
  const size_t indent = text.find_first_not_of(' ');
  // Up to a quarter of the width is repeated as indentation: 10 blanks at width 40, which leaves
  // 30 cells for the text. A line of blanks alone gives `npos`, which is greater than any width
  // and so goes to plain breaking.
  if (indent == 0 || std::cmp_greater(indent, width / 4)) return break_line(line, width);
  const Lines parts = slice(line, {{0, indent}, {indent, text.size()}});
  Lines rows = break_line(parts[1], width - static_cast<int>(indent));
  for (Line& row : rows) row.insert(row.begin(), parts[0].begin(), parts[0].end());
  return rows;
}

Lines fold_line(const Line& line, int width, const Span& mark) {
  if (line_width(line) <= width) return {line};
  const std::string text = line_text(line);
  const int mark_cells = cell_width(mark.text) < width / 2 ? cell_width(mark.text) : 0;
  const size_t indent = std::min(text.find_first_not_of(' '), text.size());
  // At width 20 with a mark of 2 cells, an indentation of 12 hangs by only 8, so that the
  // following rows keep 10 cells of code.
  const int hang = static_cast<int>(std::min(indent, static_cast<size_t>(std::max(width / 2 - mark_cells, 0))));
  std::vector<Range> ranges;
  for (size_t at = 0; at < text.size();) {
    const int room = ranges.empty() ? width : width - hang - mark_cells;
    size_t end = fitting_end(text, at, room).first;
    size_t next = end;
    if (end < text.size() && text[end] == ' ') {
      next = end + 1;
    } else if (end < text.size()) {
      const size_t blank = text.substr(at, end - at).rfind(' ');
      // Only past the row's indentation, and late enough that the row stays mostly full.
      if (blank != std::string::npos && at + blank >= indent && cell_width(text.substr(at, blank)) >= room * 2 / 3) {
        // The blank stays at the end of its row, unlike one that falls on the break. With room for
        // 30 cells, at least 20 must come before it.
        end = next = at + blank + 1;
      }
    }
    ranges.push_back({at, end});
    at = next;
  }
  Lines rows = slice(line, ranges);
  for (Line& row : rows | std::views::drop(1)) {
    if (mark_cells > 0) row.insert(row.begin(), mark);
    row.insert(row.begin(), {{}, std::string(static_cast<size_t>(hang), ' ')});
  }
  return rows;
}

void underlay(Line& line, const Style& base) {
  for (Span& span : line) span.style = base + span.style;
}

std::string encode_line(const Line& line, ColorDepth depth) {
  std::string out;
  Style current;
  for (const Span& span : line) {
    if (span.text.empty()) continue;
    append_style_change(out, std::exchange(current, span.style), span.style, depth);
    out += span.text;
  }
  append_style_change(out, current, {}, depth);
  return out;
}

namespace {

/// What a blank in `style` shows: nothing, or its background alone. Any other look keeps the blank written.
std::optional<Color> blank_look(const Style& style) {
  constexpr uint16_t marks = Style::reverse | Style::underline | Style::strike | Style::overline;
  if ((style.on & marks) != 0) return std::nullopt;
  return style.background.kind == Color::Kind::terminal_default ? Color{} : style.background;
}

}  // namespace

std::string encode_row(Line line, ColorDepth depth) {
  int blanks = 0;
  std::optional<Color> look;
  while (!line.empty()) {
    Span& last = line.back();
    // For a span of blanks alone `npos + 1` wraps to 0, so nothing is kept and the loop goes on to
    // the span before.
    const size_t kept = last.text.find_last_not_of(' ') + 1;
    if (kept < last.text.size()) {
      const std::optional<Color> here = blank_look(last.style);
      // Only one run of equal look can be erased. Where "ab" is followed by two plain blanks and
      // then three on blue, the three are erased and the plain ones stay written.
      if (!here || (look && *here != *look)) break;
      look = here;
      blanks += static_cast<int>(last.text.size() - kept);
      last.text.resize(kept);
    }
    if (!last.text.empty()) break;
    line.pop_back();
  }
  std::string out = encode_line(line, depth);
  if (blanks > 0 && look->is_set() && depth > ColorDepth::none) {
    const Style plate{.background = *look};
    append_style_change(out, {}, plate, depth);
    // Erases that many cells from the cursor on, without moving it.
    out += fmt::format("\x1b[{}X", blanks);
    append_style_change(out, plate, {}, depth);
  }
  return out;
}

}  // namespace qorvane::tui
