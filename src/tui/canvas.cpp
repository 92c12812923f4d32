/*
 * Draws styled text into a frame's grid through canvases, which hold a rectangle in grid
 * coordinates and pointers to the frame, style sheet and theme. Callers give positions relative to
 * their canvas; each drawing method adds the rectangle's origin before it touches the grid.
 * Copying a canvas copies those pointers, so parts made by splitting share one frame, which must
 * outlive them. Mouse handlers go into the frame in the order of registration, and dispatch later
 * searches them from the end.
 */
#include "tui/canvas.hpp"

namespace qorvane::tui {
namespace {

/// The start and size of each part along a side of `total` cells. `sub` cuts what overflows.
std::vector<std::pair<int, int>> divide(const std::vector<Extent>& parts, int total) {
  int spare = total;
  int weights = 0;
  for (const Extent& part : parts) {
    spare -= part.cells;
    weights += part.weight;
  }
  std::vector<std::pair<int, int>> ranges;
  int start = 0;
  for (const Extent& part : parts) {
    // Spare goes negative when the fixed parts exceed the total; weighted parts then get zero
    // cells.
    const int share = part.weight > 0 ? std::max(spare, 0) * part.weight / weights : 0;
    spare -= share;
    weights -= part.weight;
    ranges.emplace_back(start, part.cells + share);
    start += part.cells + share;
  }
  return ranges;
}

}  // namespace

void Frame::dispatch(Mouse mouse) const {
  // Searching backwards lets a handler registered later cover an earlier one where their areas
  // overlap.
  const auto found = std::find_if(targets.rbegin(), targets.rend(), [&](const Target& target) {
    const Rect& area = target.area;
    return mouse.x >= area.x && mouse.x < area.x + area.width && mouse.y >= area.y && mouse.y < area.y + area.height;
  });
  if (found == targets.rend()) return;
  mouse.x -= found->area.x;
  mouse.y -= found->area.y;
  found->handler(mouse);
}

Canvas::Canvas(Frame& frame, Size size, const StyleSheet& sheet, const Theme& theme)
    : frame_(&frame), sheet_(&sheet), theme_(&theme), area_{0, 0, size.columns, size.rows} {}

Canvas Canvas::sub(Rect area) const {
  const int left = std::clamp(area.x, 0, width());
  const int top = std::clamp(area.y, 0, height());
  Canvas part = *this;
  // The far edge is clamped to no less than the near one, so a size cannot go negative. On a
  // canvas 10 wide, x = -2 with width 5 gives columns 0 to 2: the part outside is lost, not
  // shifted in.
  part.area_ = {area_.x + left, area_.y + top, std::clamp(area.x + area.width, left, width()) - left,
                std::clamp(area.y + area.height, top, height()) - top};
  return part;
}

std::vector<Canvas> Canvas::split_rows(const std::vector<Extent>& parts) const {
  std::vector<Canvas> rows;
  for (const auto& [y, size] : divide(parts, height())) rows.push_back(sub({0, y, width(), size}));
  return rows;
}

std::vector<Canvas> Canvas::split_columns(const std::vector<Extent>& parts) const {
  std::vector<Canvas> columns;
  for (const auto& [x, size] : divide(parts, width())) columns.push_back(sub({x, 0, size, height()}));
  return columns;
}

Canvas Canvas::filled(std::string_view style) const {
  Canvas styled = *this;
  // The new style is added onto the inherited one, so nested fills build on each other.
  styled.base_ = base_ + sheet_->resolve(style, *theme_);
  for (int y = 0; y < height(); ++y) frame_->grid.fill({area_.x, area_.y + y}, width(), styled.base_);
  return styled;
}

int Canvas::put(Point at, std::string_view text, std::string_view style) const { return put(at, Text(text, style)); }

int Canvas::put(Point at, const Text& text) const { return put(at, join_lines(lines(text))); }

int Canvas::put(Point at, const Line& line) const {
  if (at.x < 0 || at.y < 0 || at.y >= height()) return at.x;
  frame_->grid.grow(area_.y + at.y + 1);
  int x = area_.x + at.x;
  for (const Span& span : line) {
    // The limit is the canvas's right edge in grid columns, which keeps text out of a neighbouring
    // canvas.
    x = frame_->grid.put({x, area_.y + at.y}, span.text, base_ + span.style, area_.x + width());
  }
  return x - area_.x;
}

int Canvas::write(int y, const Text& text, bool wrap) const {
  for (const Line& line : lines(text)) {
    // Rows below the canvas are dropped by put but still counted, so the returned row can exceed
    // the height.
    for (const Line& row : wrap ? wrap_line(line, width()) : Lines{line}) put({0, y++}, row);
  }
  return y;
}

Lines Canvas::lines(const Text& text) const {
  return text.lines([this](std::string_view name) { return sheet_->resolve(name, *theme_); });
}

void Canvas::show_cursor(Point at) const {
  // A zero width must leave here, since the clamp below would get an upper bound of -1.
  if (width() == 0 || at.y < 0 || at.y >= height()) return;
  frame_->grid.grow(area_.y + at.y + 1);
  frame_->grid.cursor = Point{area_.x + std::clamp(at.x, 0, width() - 1), area_.y + at.y};
}

void Canvas::on_mouse(MouseHandler handler) const { frame_->targets.push_back({area_, std::move(handler)}); }

void draw_rows(const Canvas& canvas, const FragmentRows& rows) {
  for (size_t y = 0; y < rows.size() && static_cast<int>(y) < canvas.height(); ++y) {
    Text text;
    for (const Fragment& fragment : rows[y]) text.add(fragment.text, fragment.style);
    canvas.put({0, static_cast<int>(y)}, text);
  }
}

void draw_pane(const Canvas& canvas, const PaneRender& pane, MouseHandler mouse) {
  // The pane is asked for at least one row even on an empty canvas; draw_rows then cuts the result
  // to the real height.
  draw_rows(canvas, pane(canvas.width(), std::max(canvas.height(), 1)));
  if (mouse) canvas.on_mouse(std::move(mouse));
}

}  // namespace qorvane::tui
