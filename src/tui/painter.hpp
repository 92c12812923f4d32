#pragma once

#include <string>

#include "tui/grid.hpp"

namespace qorvane::tui {

/// Turns one grid after another into the bytes that bring a terminal from the last to the next. It moves the cursor
/// only relative to the grid's first row, so the grid may lie anywhere below the scrollback.
class Painter {
 public:
  /// Empty when nothing changed.
  std::string paint(const Grid& grid, ColorDepth depth);
  /// Removes what was painted from a terminal that is now `columns` wide, and leaves the cursor, visible, where the
  /// first row was.
  std::string erase(int columns);
  /// Keeps what was painted, and leaves the cursor, visible, on a new line below it.
  std::string leave();
  /// For a screen that was cleared, with the cursor at the first row.
  void forget();
  /// The row of the grid that the terminal's cursor is in.
  int cursor_row() const { return at_.y; }

 private:
  void move_to(std::string& out, Point to);
  void paint_row(std::string& out, const Grid& grid, int y, ColorDepth depth);

  Grid shown_;
  Point at_;
  bool painted_ = false;
};

}  // namespace qorvane::tui
