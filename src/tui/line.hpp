#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/style.hpp"

/// Laid-out text: styles are resolved, and there are no control characters, tabs or line ends.
namespace qorvane::tui {

struct Span {
  Style style;
  std::string text;
};
using Line = std::vector<Span>;
using Lines = std::vector<Line>;

enum class Justify { left, center, right };

int line_width(const Line& line);
std::string line_text(const Line& line);
void append_line(Line& line, const Line& more);
/// One line, with a blank for each line end.
Line join_lines(Lines lines);
/// Cut to `width` cells, of which the last are `mark` when something was cut.
Line crop_line(Line line, int width, std::string_view mark = "");
/// Filled up to `width` cells with blanks in `style`.
Line pad_line(Line line, int width, Justify justify = Justify::left, const Style& style = {});
/// Breaks between words, and inside a word that is wider than a line. A modest indentation is repeated on every
/// row. Always at least one line.
Lines wrap_line(const Line& line, int width);
/// Breaks a line of code where it is full, or after a blank in the last third of the row. Every following row
/// starts under the line's own indentation (as much of it as leaves half the width) with `mark`, so that it cannot
/// pass for a line of its own. A blank that falls exactly on the break is the break. Always at least one line.
Lines fold_line(const Line& line, int width, const Span& mark = {});
/// Lays `base` beneath every span.
void underlay(Line& line, const Style& base);
/// The bytes that draw the line and leave the terminal's style reset.
std::string encode_line(const Line& line, ColorDepth depth);
/// As `encode_line`, for a line that ends its row: the blanks that end it are not written, as a terminal that is
/// narrowed later would fold them onto a row of their own and a copy would carry them. Blanks on a background are
/// erased in that background instead, which paints the cells and leaves no character in them.
std::string encode_row(Line line, ColorDepth depth);

}  // namespace qorvane::tui
