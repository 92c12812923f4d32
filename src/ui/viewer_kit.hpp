#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// What the full-screen workflow and checklist viewers share: one way to clamp a label to its cells, and one
/// table of looks whose class names are the style tags of the drawings they show.
namespace qorvane::ui {

/// The text whole when it takes at most `width` cells; otherwise what fits of it followed by "…", which is not
/// counted, so a clamped text takes up to `width` + 1 cells. A wide character that would straddle is left out.
std::string crop_cells(std::string_view text, int width);

using StyleClasses = std::vector<std::pair<std::string, std::string>>;
/// The viewers' classes with their styles.
const StyleClasses& viewer_style_table();

}  // namespace qorvane::ui
