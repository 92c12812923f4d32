#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tui/text.hpp"
#include "ui/prompt/slot_row.hpp"

namespace qorvane::ui {

/// The row below the input: the session's figures, or help with the selected slot. Reads memory only.
tui::Text render_toolbar(const std::optional<SlotSelection>& selection, int columns);

}  // namespace qorvane::ui
