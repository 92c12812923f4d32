#pragma once

#include "base/text.hpp"
#include "tui/console.hpp"

namespace qorvane::test {

/// The rows that `draw(console)` prints on a console of that width, without trailing blanks.
template <class Draw>
Strings printed(Draw draw, int width = 80) {
  const auto console = tui::Console::capturing({.width = width});
  draw(*console);
  Strings rows = split_lines(console->captured());
  for (std::string& row : rows) row = trim_right(row, " ");
  return rows;
}

inline Strings rendered(const tui::Renderable& content, int width = 80) {
  return printed([&](tui::Console& console) { console.print(content); }, width);
}

}  // namespace qorvane::test
