#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "tui/grid.hpp"
#include "tui/keys.hpp"
#include "tui/screen.hpp"
#include "tui/style_sheet.hpp"
#include "tui/text.hpp"

namespace qorvane::tui {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

/// Gets positions relative to the area that it was registered for.
using MouseHandler = std::function<void(const Mouse&)>;

/// One drawing of an application: its cells, and what its areas do with the mouse.
struct Frame {
  struct Target {
    Rect area;
    MouseHandler handler;
  };
  Grid grid;
  std::vector<Target> targets;

  /// Hands the event to the last target registered at its position.
  void dispatch(Mouse mouse) const;
};

/// One part of a split: a fixed number of cells, or a share of what the fixed parts leave.
struct Extent {
  int cells = 0;
  int weight = 0;
};

/// A rectangle of a frame to draw on, with a style beneath all that is drawn. What falls outside is cut off.
/// A cheap handle.
class Canvas {
 public:
  Canvas(Frame& frame, Size size, const StyleSheet& sheet, const Theme& theme);

  int width() const { return area_.width; }
  int height() const { return area_.height; }

  Canvas sub(Rect area) const;
  Canvas row(int y) const { return sub({0, y, width(), 1}); }
  /// Top to bottom, and left to right. Where room is short the last parts get none.
  std::vector<Canvas> split_rows(const std::vector<Extent>& parts) const;
  std::vector<Canvas> split_columns(const std::vector<Extent>& parts) const;
  /// Blanks the rectangle in a style, and returns a canvas that has it beneath.
  Canvas filled(std::string_view style) const;

  /// Draws one line of literal text. Returns the column after it.
  int put(Point at, std::string_view text, std::string_view style = "") const;
  int put(Point at, const Text& text) const;
  int put(Point at, const Line& line) const;
  /// Draws the lines of a text from row `y`, cut at the right edge or continued below. Returns the row after them.
  int write(int y, const Text& text, bool wrap = false) const;
  /// The lines of a text with this application's styles, for a caller that lays them out itself.
  Lines lines(const Text& text) const;

  void show_cursor(Point at) const;
  void on_mouse(MouseHandler handler) const;

 private:
  Frame* frame_;
  const StyleSheet* sheet_;
  const Theme* theme_;
  Rect area_;
  Style base_;
};

/// Rows of styled fragments, one for each row of a pane.
using FragmentRows = std::vector<std::vector<Fragment>>;
/// A pane: what it shows at a width and a height.
using PaneRender = std::function<FragmentRows(int width, int height)>;

/// Draws row i of what `pane` makes for the canvas's size on row i, and hands the pane the mouse events of its area.
void draw_pane(const Canvas& canvas, const PaneRender& pane, MouseHandler mouse = {});
/// Draws rows that are already made.
void draw_rows(const Canvas& canvas, const FragmentRows& rows);

}  // namespace qorvane::tui
