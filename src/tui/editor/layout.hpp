#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/grid.hpp"
#include "tui/text_input.hpp"

namespace qorvane::tui {

/// Where each position of a text lies when its lines are folded at a width. It views the text.
class TextLayout {
 public:
  TextLayout(std::string_view text, int width);

  int height() const { return static_cast<int>(rows_.size()); }
  /// Without its line feed.
  TextRange row(int y) const { return rows_[y]; }
  /// A position at a fold lies at the start of the next row.
  Point point_of(size_t position) const;
  /// The position of the cluster that covers the point, else the end of the nearest row.
  size_t position_at(Point point) const;

  /// The text as it is drawn: a tab is a fixed run of blanks.
  static std::string shown(std::string_view text);

 private:
  std::string_view text_;
  std::vector<TextRange> rows_;
};

}  // namespace qorvane::tui
