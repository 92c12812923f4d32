/*
 * Draws text into a flat array of cells, row after row, that gains rows when something is drawn
 * below its end. `put` splits text into graphemes and gives a wide one a second, empty cell.
 * Before `put` or `fill` overwrites cells, both edges of the range are checked, so that no half of
 * an older wide glyph is left behind.
 */
#include "tui/grid.hpp"

#include "base/utf8.hpp"

namespace qorvane::tui {
namespace {

void set_glyph(Cell& cell, std::string_view glyph, int width, const Style& style) {
  // A grapheme too long for the cell's fixed bytes is cut to its first character, losing the marks
  // joined to it.
  if (glyph.size() > cell.bytes.size()) {
    size_t base_end = 0;
    next_char(glyph, base_end);
    glyph = glyph.substr(0, base_end);
  }
  std::memcpy(cell.bytes.data(), glyph.data(), glyph.size());
  cell.size = static_cast<uint8_t>(glyph.size());
  cell.width = static_cast<uint8_t>(width);
  cell.style = style;
}

// The next byte counts too, as a combining mark may follow a plain letter and belong to its
// grapheme.
bool is_lone_ascii(std::string_view text, size_t at) {
  const auto ascii = [&](size_t i) { return i == text.size() || static_cast<unsigned char>(text[i]) < 0x80; };
  return ascii(at) && ascii(at + 1);
}

}  // namespace

Grid::Grid(int width, int height) : width_(std::max(width, 0)) { grow(height); }

Grid Grid::from_lines(const Lines& lines, int width) {
  Grid grid(width, static_cast<int>(lines.size()));
  for (int y = 0; y < grid.height(); ++y) {
    int x = 0;
    for (const Span& span : lines[y]) x = grid.put({x, y}, span.text, span.style, width);
  }
  return grid;
}

void Grid::grow(int height) {
  height_ = std::max(height_, height);
  // The width never changes, so new rows go on the end and drawn cells keep their place. Growing
  // may move the array, which ends the life of spans from `row`.
  cells_.resize(static_cast<size_t>(width_) * height_);
}

std::span<const Cell> Grid::row(int y) const {
  return std::span(cells_).subspan(static_cast<size_t>(y) * width_, width_);
}

Cell& Grid::cell(int x, int y) { return cells_[static_cast<size_t>(y) * width_ + x]; }

/// Blanks a wide glyph that straddles the left edge of column `x`, as half of one cannot be drawn.
void Grid::break_wide_glyph(int x, int y) {
  // Width 0 at `x` means that the glyph began at `x - 1`.
  if (x <= 0 || x >= width_ || cell(x, y).width != 0) return;
  for (const int column : {x - 1, x}) set_glyph(cell(column, y), " ", 1, cell(column, y).style);
}

int Grid::put(Point at, std::string_view text, const Style& style, int limit) {
  grow(at.y + 1);
  limit = std::min(limit, width_);
  int x = at.x;
  for (size_t i = 0; i < text.size() && x < limit;) {
    const bool simple = is_lone_ascii(text, i);
    const size_t next = simple ? i + 1 : next_grapheme(text, i);
    const std::string_view glyph = text.substr(i, next - i);
    const int cells = simple ? 1 : std::min(cell_width(glyph), 2);
    i = next;
    if (cells == 0) continue;
    // A wide glyph with one column left is not drawn. The answer is still `limit`, so text put
    // after it does not slip into the gap.
    if (x + cells > limit) return limit;
    break_wide_glyph(x, at.y);
    break_wide_glyph(x + cells, at.y);
    set_glyph(cell(x, at.y), glyph, cells, style);
    if (cells == 2) set_glyph(cell(x + 1, at.y), "", 0, style);
    x += cells;
  }
  return x;
}

void Grid::fill(Point at, int count, const Style& style) {
  grow(at.y + 1);
  count = std::min(count, width_ - at.x);
  if (count <= 0) return;
  break_wide_glyph(at.x, at.y);
  break_wide_glyph(at.x + count, at.y);
  std::fill_n(&cell(at.x, at.y), count, Cell{.style = style});
}

Strings Grid::picture() const {
  Strings rows;
  for (int y = 0; y < height_; ++y) {
    std::string text;
    for (const Cell& each : row(y)) text += each.glyph();
    rows.push_back(trim_right(text, " "));
  }
  return rows;
}

}  // namespace qorvane::tui
