/*
 * Draws a border around content rendered four columns narrower, cropping and padding its rows so
 * that the right edge lines up.
 */
#include "tui/panel.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "tui/text.hpp"

namespace qorvane::tui {

Lines Panel::render(const RenderContext& context) const {
  const Style border = context.theme.resolve(border_style_);
  // The sides take two columns each. Below a width of 5 one inner column remains, so the panel is
  // then 5 wide.
  const RenderContext inside{context.theme, std::max(1, context.width - 4)};
  // The middle must fit the inner width, or the unsigned count for repeat wraps; hence the cropped
  // title.
  const auto edge = [&](const char* left, Line middle, const char* right) {
    middle.push_back({border, repeat("─", static_cast<size_t>(inside.width - line_width(middle))) + right});
    middle.insert(middle.begin(), {border, left});
    return middle;
  };

  const Line title = join_lines(Text(" " + title_ + " ", border_style_).lines(context.theme));
  Lines lines{edge("╭─", crop_line(title, inside.width, "…"), "─╮")};
  for (const Line& row : content_.render(inside)) {
    Line& line = lines.emplace_back(Line{{border, "│ "}});
    append_line(line, pad_line(crop_line(row, inside.width), inside.width));
    line.push_back({border, " │"});
  }
  lines.push_back(edge("╰─", {}, "─╯"));
  return lines;
}

}  // namespace qorvane::tui
