/*
 * Holds the character grid that workflow views are drawn on and the small text helpers they share.
 * Drawing calls fill three parallel stores, cells, styles and hit regions, with the same row
 * numbering; the readers then return plain lines, styled runs or the id under a pointer. Status
 * lookups supply icons, style tags and bar fills, and render_body puts a header above the finished
 * canvas.
 */
#include "workflow/draw/canvas.hpp"

#include "base/utf8.hpp"

namespace qorvane::workflow::draw {

// Negative sizes become 0. The stores are sized from `width_` and `height_`, so the class must
// keep declaring those two first, as members are initialised in declaration order.
Canvas::Canvas(int width, int height)
    : width_(std::max(0, width)),
      height_(std::max(0, height)),
      cells_(height_, std::u32string(width_, U' ')),
      styles_(height_, std::vector<std::string>(width_)),
      hits_(height_) {}

void Canvas::write(int row, int column, std::string_view text, std::string_view style, bool force) {
  if (row < 0 || row >= height_) return;
  int x = column;
  for (const char32_t c : to_utf32(text)) {
    // `x` advances for clipped and skipped characters too, so text starting at column -2 shows
    // from its third character in column 0. Without `force`, the first writer of a cell keeps it.
    if (x >= 0 && x < width_ && c != U'\n' && (force || (c != U' ' && cells_[row][x] == U' '))) {
      cells_[row][x] = c;
      styles_[row][x] = std::string(style);
    }
    ++x;
  }
}

void Canvas::put(int row, int column, std::string_view text, std::string_view style) {
  write(row, column, text, style, false);
}

void Canvas::put_force(int row, int column, std::string_view text, std::string_view style) {
  write(row, column, text, style, true);
}

void Canvas::hit(int row, int first, int last, std::string id) {
  // Only the row is checked; `first` and `last` are both inclusive and may lie outside the grid.
  if (row >= 0 && row < height_) hits_[row].push_back({first, last, std::move(id)});
}

std::optional<std::string> Canvas::hit_at(int row, int column) const {
  if (row < 0 || row >= height_) return std::nullopt;
  // Regions are searched in the order they were added, so an earlier one hides a later one that
  // overlaps it.
  for (const Region& region : hits_[row]) {
    if (column >= region.first && column <= region.last) return region.id;
  }
  return std::nullopt;
}

char32_t Canvas::at(int row, int column) const {
  if (row < 0 || row >= height_ || column < 0 || column >= width_) return U' ';
  return cells_[row][column];
}

Strings Canvas::lines() const {
  Strings out;
  for (const std::u32string& row : cells_) {
    const size_t end = row.find_last_not_of(U' ');
    out.push_back(end == std::u32string::npos ? "" : to_utf8(std::u32string_view(row).substr(0, end + 1)));
  }
  return out;
}

std::vector<std::vector<std::pair<std::string, std::string>>> Canvas::styled_rows() const {
  std::vector<std::vector<std::pair<std::string, std::string>>> rows;
  for (int y = 0; y < height_; ++y) {
    auto& runs = rows.emplace_back();
    int start = 0;
    // `x` runs one past the last column to close the final run, and the bound is tested before the
    // style is read. Four cells styled a, a, b, b give runs closed at x = 2 and x = 4; a width of
    // 0 gives an empty row.
    for (int x = 1; x <= width_; ++x) {
      if (x < width_ && styles_[y][x] == styles_[y][start]) continue;
      runs.emplace_back(to_utf8(std::u32string_view(cells_[y]).substr(start, x - start)), styles_[y][start]);
      start = x;
    }
  }
  return rows;
}

const Json* GraphView::node(const std::string& id) const {
  // The pointer refers into `nodes_by_id`, so it lasts only as long as the view and that entry do.
  const auto found = nodes_by_id.find(id);
  return found == nodes_by_id.end() ? nullptr : &found->second;
}

namespace {

struct StatusLook {
  std::string_view name, icon, fill;
};
// "pending" must stay first, because status_icon falls back on the first entry for an unknown
// status.
constexpr StatusLook looks[] = {
    {"pending", "○", "·"}, {"running", "◐", "▓"}, {"done", "✓", "="}, {"failed", "✗", "X"}, {"paused", "Ⅱ", "░"},
};

const StatusLook* look_of(std::string_view status) {
  for (const StatusLook& look : looks) {
    if (look.name == status) return &look;
  }
  return nullptr;
}

}  // namespace

std::string_view status_icon(std::string_view status) {
  const StatusLook* look = look_of(status);
  return look ? look->icon : looks[0].icon;
}

std::string status_style(std::string_view status) {
  static constexpr std::pair<std::string_view, std::string_view> tags[] = {
      {"pending", "pend"}, {"running", "run"}, {"done", "done"}, {"failed", "fail"}, {"paused", "paused"}};
  for (const auto& [name, tag] : tags) {
    if (name == status) return fmt::format("class:st.{}", tag);
  }
  return "class:st.pend";
}

std::string_view gantt_fill(std::string_view status) {
  const StatusLook* look = look_of(status);
  return look ? look->fill : "·";
}

std::string truncate(std::string_view text, int width) {
  std::u32string collapsed;
  bool blank = false;
  for (const char32_t c : to_utf32(text)) {
    if (is_space(c)) {
      blank = true;
      continue;
    }
    // A blank is written only once another visible character follows, which drops leading and
    // trailing blanks.
    if (blank && !collapsed.empty()) collapsed.push_back(U' ');
    blank = false;
    collapsed.push_back(c);
  }
  if (static_cast<int>(collapsed.size()) <= width) return to_utf8(collapsed);
  // One place is kept for the ellipsis: "abcdefg" at width 5 becomes "abcd…". At least one
  // character survives, so a cut at width 1 or less still returns two code points.
  return to_utf8(std::u32string_view(collapsed).substr(0, std::max(1, width - 1))) + "…";
}

std::string render_body(const GraphView& view, std::string_view title) {
  Strings lines;
  if (!title.empty()) {
    lines.emplace_back(title);
    // The rule is as long as the title but at least 8, and then no wider than the canvas.
    const int rule = std::min(std::max(static_cast<int>(char_count(title)), 8), view.canvas.width());
    lines.push_back(repeat("─", rule));
  }
  if (!view.counts.empty()) lines.push_back(view.counts);
  if (view.schedule) lines.push_back(*view.schedule);
  if (!lines.empty()) lines.emplace_back();
  Strings rows = view.canvas.lines();
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  for (std::string& row : rows) lines.push_back(std::move(row));
  return join(lines, "\n");
}

}  // namespace qorvane::workflow::draw
