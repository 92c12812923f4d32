/*
 * Checks that crop_cells measures text in terminal cells, of which 好 takes two.
 */
#include "ui/viewer_kit.hpp"

#include <gmock/gmock.h>

namespace qorvane::ui {
namespace {

TEST(ViewerKit, CropKeepsWholeCellsAndMarksTheCut) {
  // The mark comes on top of the width; 好 is dropped whole when only one cell is left.
  const struct {
    std::string_view text;
    int width;
    std::string_view cropped;
  } cases[] = {
      {"abcdef", 6, "abcdef"}, {"abcdefg", 6, "abcdef…"}, {"", 3, ""},
      {"ab好c", 3, "ab…"},     {"ab好", 4, "ab好"},       {"好好", 3, "好…"},
  };
  for (const auto& one : cases) EXPECT_EQ(crop_cells(one.text, one.width), one.cropped) << one.text;
}

}  // namespace
}  // namespace qorvane::ui
