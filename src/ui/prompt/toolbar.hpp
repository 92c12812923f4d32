#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tui/text.hpp"
#include "ui/prompt/slot_row.hpp"

namespace qorvane::ui {

/// "999", "12.3k", "1.0M".
std::string compact_tokens(int64_t count);

/// The row below the input: the session's figures, or help with the selected slot. Reads memory only.
tui::Text render_toolbar(const std::optional<SlotSelection>& selection, int columns);

}  // namespace qorvane::ui
