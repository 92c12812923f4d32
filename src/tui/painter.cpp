#include "tui/painter.hpp"

namespace qorvane::tui {
namespace {

/// From the first column. The rest is erased from the second, because some terminals take an erase from the home
/// position for a cleared screen and move what was there into the scrollback.
constexpr std::string_view erase_below = "\x1b[K\x1b[1C\x1b[J\r";
constexpr std::string_view erase_line_end = "\x1b[K";
constexpr std::string_view show_cursor = "\x1b[?25h";
/// Wrapping is off while cells are written, so that the last column, or a glyph that the terminal finds wider than we
/// do, cannot push the rows apart.
constexpr std::string_view begin_cells = "\x1b[?25l\x1b[?7l";
constexpr std::string_view end_cells = "\x1b[?7h";

/// The columns up to the last one that is not an unstyled blank.
int used_width(std::span<const Cell> row) {
  const Cell blank;
  size_t width = row.size();
  while (width > 0 && row[width - 1] == blank) --width;
  return static_cast<int>(width);
}

}  // namespace

std::string Painter::paint(const Grid& grid, ColorDepth depth) {
  std::string out;
  if (painted_ && grid.width() != shown_.width()) out += erase(grid.width());
  if (!std::exchange(painted_, true)) {
    out.append("\r").append(erase_below);
    shown_ = Grid(grid.width());
  }
  if (grid.height() < shown_.height()) {
    move_to(out, {0, grid.height()});
    out += erase_below;
  }
  shown_.grow(grid.height());
  for (int y = 0; y < grid.height(); ++y) paint_row(out, grid, y, depth);

  const bool changed = !out.empty() || grid.cursor != shown_.cursor;
  shown_ = grid;
  if (!changed) return out;
  // A hidden cursor rests in the first cell, from where erasing is exact however the terminal reflows.
  move_to(out, grid.cursor.value_or(Point{}));
  return fmt::format("{}{}{}{}", begin_cells, out, end_cells, grid.cursor ? show_cursor : "");
}

void Painter::paint_row(std::string& out, const Grid& grid, int y, ColorDepth depth) {
  const auto row = grid.row(y);
  const auto old = shown_.row(y);
  int from = static_cast<int>(std::ranges::mismatch(row, old).in1 - row.begin());
  if (from == grid.width()) return;
  int to = grid.width();
  while (row[to - 1] == old[to - 1]) --to;
  const int used = used_width(row);
  // Some terminals keep a row's length unless it is erased whole. Narrowed, they would wrap the blanks of a row above
  // the cursor, and `erase` would miscount.
  const bool shrank = used < used_width(old) && shown_.cursor && y < shown_.cursor->y;
  if (shrank) from = 0;

  move_to(out, {from, y});
  if (shrank) out += erase_line_end;
  Style current;
  for (int x = from; x < std::min(to, used); ++x) {
    if (row[x].style != current) append_style_change(out, std::exchange(current, row[x].style), row[x].style, depth);
    out += row[x].glyph();
  }
  append_style_change(out, current, {}, depth);
  if (to > used && !shrank) out += erase_line_end;
}

void Painter::move_to(std::string& out, Point to) {
  if (to.y < at_.y) out += fmt::format("\x1b[{}A", at_.y - to.y);
  // Line feeds, unlike cursor moves, scroll where the grid reaches below the screen.
  if (to.y > at_.y) out.append(to.y - at_.y, '\n');
  out += '\r';
  if (to.x > 0) out += fmt::format("\x1b[{}C", to.x);
  at_ = to;
}

std::string Painter::erase(int columns) {
  if (!painted_) return "";
  // A terminal that became narrower has wrapped the rows above the cursor.
  if (columns < shown_.width()) {
    int rows_above = at_.x / columns;
    for (int y = 0; y < at_.y; ++y) rows_above += 1 + std::max(used_width(shown_.row(y)) - 1, 0) / columns;
    at_.y = rows_above;
  }
  std::string out;
  move_to(out, {});
  forget();
  return out.append(erase_below).append(show_cursor);
}

std::string Painter::leave() {
  if (!painted_) return "";
  std::string out;
  move_to(out, {0, shown_.height()});
  forget();
  return out.append(show_cursor);
}

void Painter::forget() { *this = {}; }

}  // namespace qorvane::tui
