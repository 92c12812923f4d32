/*
 * Supplies the glyphs as string constants and picks a spinner frame from the elapsed time alone,
 * so no counter has to be kept and redraws may come at any rate.
 */
#pragma once

#include <array>
#include <string_view>

#include "base/clock.hpp"

/// The one table of display glyphs: text glyphs only, one for each meaning.
namespace qorvane::tui::symbols {

inline constexpr const char* OK = "✓";
inline constexpr const char* FAIL = "✗";
inline constexpr const char* WARN = "⚠";
inline constexpr const char* INFO = "›";
inline constexpr const char* BULLET = "·";
inline constexpr const char* DOT = "●";
inline constexpr const char* DOT_HALF = "◐";
inline constexpr const char* DOT_OPEN = "○";
inline constexpr const char* DOT_DASH = "◌";
inline constexpr const char* ARROW_R = "→";
inline constexpr const char* ARROW_L = "←";
inline constexpr const char* ARROW_U = "↑";
inline constexpr const char* ARROW_D = "↓";
inline constexpr const char* ARROW_RR = "↳";
inline constexpr const char* TREE_BRANCH = "├─";
inline constexpr const char* TREE_LAST = "└─";
inline constexpr const char* TREE_VERT = "│";
inline constexpr const char* RETURN = "⏎";
inline constexpr const char* SQUARE_OPEN = "□";

// The frames are two characters each, so that text after the spinner keeps its place while it
// turns.
inline constexpr std::array<std::string_view, 4> SPINNER_RELAY = {"Q·", "Q›", "Q»", "Q›"};
inline constexpr Seconds SPINNER_INTERVAL = 140ms;

/// The frame that a spinner shows after turning for `elapsed`.
inline std::string_view spinner_frame(Seconds elapsed) {
  // A negative quotient must not reach the cast to size_t, so such a time shows the first frame.
  // At 750ms the step is 5.36, cut to 5, and 5 % 4 picks "Q›"; a full turn takes 560ms.
  const double step = elapsed > 0s ? elapsed / SPINNER_INTERVAL : 0;
  return SPINNER_RELAY[static_cast<size_t>(step) % SPINNER_RELAY.size()];
}

}  // namespace qorvane::tui::symbols
