#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tui/style_sheet.hpp"
#include "tui/theme.hpp"

/// The style classes of the Agents view: written for a dark background, translated for a light one, and without
/// colours in mono. The Markdown classes follow the console's Markdown palette.
namespace qorvane::ui::agents_view {

using StyleTable = std::vector<std::pair<std::string, std::string>>;

/// Every class with its style string, for a mode and the `markdown.*` overrides of a palette.
StyleTable agents_style_table(tui::ThemeMode mode, const std::map<std::string, std::string>& palette = {});

/// What decides the look; cheap enough for every animation tick.
std::string theme_signature();
/// The sheet for the current signature, built once for each.
const tui::StyleSheet& current_style();

}  // namespace qorvane::ui::agents_view
