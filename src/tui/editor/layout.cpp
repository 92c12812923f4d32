/*
 * Folds a text into rows of byte ranges in one pass, then converts between byte positions and
 * cells. Folding and both conversions measure with the same cluster_at(), which keeps them in
 * agreement.
 */
#include "tui/editor/layout.hpp"

#include "base/utf8.hpp"

namespace qorvane::tui {
namespace {

constexpr int tab_cells = 4;

struct Cluster {
  size_t end;
  int cells;
};

Cluster cluster_at(std::string_view text, size_t at) {
  const auto ascii = [&](size_t i) { return i == text.size() || static_cast<unsigned char>(text[i]) < 0x80; };
  if (text[at] == '\t') return {at + 1, tab_cells};
  // The next byte is checked too, as a combining mark there would belong to this cluster.
  if (ascii(at) && ascii(at + 1)) return {at + 1, 1};
  const size_t end = next_grapheme(text, at);
  return {end, std::min(cell_width(text.substr(at, end - at)), 2)};
}

}  // namespace

TextLayout::TextLayout(std::string_view text, int width) : text_(text) {
  size_t start = 0;
  int x = 0;
  // Runs one step past the last byte, so an empty text, or one that ends in a line feed, still
  // gets a last empty row.
  for (size_t at = 0; at <= text.size();) {
    // The end of a line takes a cell too, as the cursor can stand there.
    const bool line_end = at == text.size() || text[at] == '\n';
    const Cluster cluster = line_end ? Cluster{at + 1, 1} : cluster_at(text, at);
    // "abcd" at width 4 gets a second, empty row for the cursor. A row takes at least one cluster,
    // however narrow the width.
    if (x > 0 && x + cluster.cells > width) {
      rows_.push_back({std::exchange(start, at), at});
      x = 0;
    }
    x = line_end ? 0 : x + cluster.cells;
    if (line_end) rows_.push_back({std::exchange(start, cluster.end), at});
    at = cluster.end;
  }
}

Point TextLayout::point_of(size_t position) const {
  // The first row starts at 0, so there is a row before the one found.
  const auto row = std::prev(std::ranges::upper_bound(rows_, position, {}, &TextRange::from));
  Point point{.y = static_cast<int>(row - rows_.begin())};
  for (size_t at = row->from; at < position;) {
    const Cluster cluster = cluster_at(text_, at);
    point.x += cluster.cells;
    at = cluster.end;
  }
  return point;
}

size_t TextLayout::position_at(Point point) const {
  const TextRange range = row(std::clamp(point.y, 0, height() - 1));
  size_t at = range.from;
  while (at < range.to) {
    const Cluster cluster = cluster_at(text_, at);
    point.x -= cluster.cells;
    // Either cell of a wide cluster leads to its start.
    if (point.x < 0) break;
    at = cluster.end;
  }
  return at;
}

std::string TextLayout::shown(std::string_view text) { return replace_all(text, "\t", std::string(tab_cells, ' ')); }

}  // namespace qorvane::tui
