#pragma once

#include "tui/style_sheet.hpp"

namespace qorvane::ui {

/// The prompt's style classes (`data/ui/prompt_styles.json`) in the palette of a render mode.
tui::StyleSheet build_prompt_style(tui::ThemeMode mode);

}  // namespace qorvane::ui
