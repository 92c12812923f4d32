#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "tui/line.hpp"

namespace qorvane::tui {

struct Point {
  int x = 0;
  int y = 0;

  bool operator==(const Point&) const = default;
};

/// One column of one row. A wide glyph is followed by a cell of width 0.
struct Cell {
  Style style;
  std::array<char, 30> bytes{' '};
  uint8_t size = 1;
  uint8_t width = 1;

  std::string_view glyph() const { return {bytes.data(), size}; }
  bool operator==(const Cell& other) const { return style == other.style && glyph() == other.glyph(); }
};

/// A picture of the screen. It grows downwards as it is drawn on.
class Grid {
 public:
  explicit Grid(int width = 0, int height = 0);
  static Grid from_lines(const Lines& lines, int width);

  int width() const { return width_; }
  int height() const { return height_; }
  void grow(int height);
  std::span<const Cell> row(int y) const;

  /// Draws sanitised text of one line, up to column `limit`. Returns the column after it.
  int put(Point at, std::string_view text, const Style& style, int limit);
  void fill(Point at, int count, const Style& style);

  /// The text of each row, without trailing blanks.
  Strings picture() const;

  std::optional<Point> cursor;  ///< none: hidden

 private:
  Cell& cell(int x, int y);
  void break_wide_glyph(int x, int y);

  int width_;
  int height_ = 0;
  std::vector<Cell> cells_;
};

}  // namespace qorvane::tui
