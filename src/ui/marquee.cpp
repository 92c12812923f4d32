#include "ui/marquee.hpp"

#include "base/utf8.hpp"

namespace qorvane::ui {
namespace {

constexpr Seconds opening_pause = 1s;
constexpr Seconds closing_pause = 2s;
constexpr Seconds per_cell = 200ms;

}  // namespace

std::optional<std::string> apply_marquee(std::string_view row, int columns, int fixed_chars, Seconds elapsed) {
  const int available = columns - 1;
  if (cell_width(row) <= available) return std::nullopt;
  const std::string fixed = first_chars(row, std::max(fixed_chars, 0));
  const int window = available - cell_width(fixed);
  if (window < 1) return first_cells(fixed, std::max(available - 1, 0)) + "…";

  std::string_view moving = row.substr(fixed.size());
  const int last_offset = cell_width(moving) - window + 2;
  const Seconds round = opening_pause + last_offset * per_cell + closing_pause;
  const Seconds scrolled = Seconds(std::fmod(elapsed.count(), round.count())) - opening_pause;
  const int offset = std::clamp(static_cast<int>(scrolled / per_cell), 0, last_offset);
  moving.remove_prefix(first_cells(moving, offset).size());
  return fixed + first_cells(moving, window - 1) + (offset < last_offset ? "…" : "");
}

}  // namespace qorvane::ui
