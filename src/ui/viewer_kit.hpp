#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/text.hpp"

/// What the full-screen workflow and checklist viewers share: one way to clamp a label to its cells, and one
/// table of looks whose class names are the style tags of the drawings they show.
namespace qorvane::ui {

/// The text whole when it takes at most `width` cells; otherwise what fits of it followed by "…", which is not
/// counted, so a clamped text takes up to `width` + 1 cells. A wide character that would straddle is left out.
std::string crop_cells(std::string_view text, int width);

/// As many of the items as fit in `width` cells together, from the first: an item that does not fit goes
/// whole, with every item after it, so that no word of a row is cut.
tui::Text fit_whole(const std::vector<tui::Text>& items, int width);

using StyleClasses = std::vector<std::pair<std::string, std::string>>;
/// The viewers' classes with their styles.
const StyleClasses& viewer_style_table();

}  // namespace qorvane::ui
