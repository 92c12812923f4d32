#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace qorvane::ui {

/// What shows of a row that is wider than the terminal, `elapsed` after it was highlighted: its first `fixed_chars`
/// stay, and the rest pauses, scrolls to its end, pauses and starts over. No value for a row that fits.
std::optional<std::string> apply_marquee(std::string_view row, int columns, int fixed_chars, Seconds elapsed);

}  // namespace qorvane::ui
