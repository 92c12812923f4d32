/*
 * Checks how styled text is wrapped, cropped, sliced and highlighted by terminal cells, where 好
 * takes two, and how a pane draws rows and receives the mouse. Where only the text matters,
 * texts() and plain() drop the styles.
 */
#include "tui/fragments.hpp"

#include "tui/canvas.hpp"

namespace qorvane::tui::fragments {
namespace {

using testing::ElementsAre;

Strings texts(const std::vector<Fragments>& rows) {
  Strings out;
  for (const Fragments& row : rows) out.push_back(plain(row));
  return out;
}

Fragments words(std::string text) { return {{std::move(text), ""}}; }

TEST(Fragments, WrapAndCropByCells) {
  EXPECT_THAT(texts(wrap(words("hello world"), 8)), ElementsAre("hello", "world"));
  EXPECT_THAT(texts(wrap(words("abcdefghij"), 4, {}, {}, true)), ElementsAre("abcd", "efgh", "ij"));
  EXPECT_THAT(texts(wrap({}, 10, words("● "))), ElementsAre("● "));
  EXPECT_THAT(texts(wrap(words("abcdefghij"), 6)), ElementsAre("abcdef", "ghij"));
  // The five letters and the two cells of 好 make seven, so 好 moves to the next row whole.
  EXPECT_THAT(texts(wrap(words("abcde好"), 6)), ElementsAre("abcde", "好"));
  // Prefixes count towards the width: "> one two" fills 9 of 10 cells.
  EXPECT_THAT(texts(wrap(words("one two three"), 10, words("> "), words("  "))), ElementsAre("> one two", "  three"));
  EXPECT_EQ(crop("abcdefghij", 5), "abcd…");
  EXPECT_EQ(crop("a\nb  c", 10), "a b c");
  // The ellipsis needs a cell too: a second 好 would make five.
  EXPECT_EQ(crop("好好好", 4), "好…");
}

TEST(Fragments, FitSliceAndHighlightByCells) {
  const Fragments row = {{"ab", "class:a"}, {"好c", "class:b"}};
  // Half of 好 would fit, so a blank fills that cell.
  EXPECT_EQ(fit(row, 3), (Fragments{{"ab", "class:a"}, {" ", ""}}));
  EXPECT_EQ(fit(row, 7, "class:f"), (Fragments{{"ab", "class:a"}, {"好c", "class:b"}, {"  ", "class:f"}}));
  // The end column is not included: b is at 1 and 好 at 2 and 3.
  EXPECT_EQ(slice(row, 1, 4), (Fragments{{"b", "class:a"}, {"好", "class:b"}}));
  EXPECT_EQ(highlight(row, 1, 2, "class:h"),
            (Fragments{{"a", "class:a"}, {"b", "class:a class:h"}, {"好c", "class:b"}}));
  EXPECT_EQ(plain(spread(words("left side"), words("R"), 6)), "left R");
  // A right side wider than the row is left out.
  EXPECT_EQ(plain(spread(words("left"), words("too wide"), 6)), "left  ");
}

TEST(Fragments, APaneDrawsItsRowsAtItsSizeAndTakesItsMouse) {
  Frame frame;
  frame.grid = Grid(8, 3);
  const Theme theme;
  const StyleSheet sheet(std::vector<std::pair<std::string, std::string>>{{"x", "bold"}});
  const Canvas canvas(frame, {8, 3}, sheet, theme);
  std::optional<Mouse> seen;
  draw_pane(
      canvas.sub({2, 1, 5, 2}),
      [](int width, int height) {
        return FragmentRows(static_cast<size_t>(height), {{std::to_string(width), "class:x"}});
      },
      [&](const Mouse& mouse) { seen = mouse; });
  EXPECT_THAT(frame.grid.picture(), ElementsAre("", "  5", "  5"));
  EXPECT_TRUE(frame.grid.row(1)[2].style.has(Style::bold));
  // The pane starts at column 2, row 1, so (4, 2) arrives as (2, 1).
  frame.dispatch({.action = Mouse::Action::press, .x = 4, .y = 2});
  EXPECT_EQ(seen, (Mouse{.action = Mouse::Action::press, .x = 2, .y = 1}));
}

}  // namespace
}  // namespace qorvane::tui::fragments
