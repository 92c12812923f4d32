#include "terminal/preview.hpp"

#include <vterm.h>

#include <algorithm>

#include "base/text.hpp"

namespace qorvane::terminal {

std::string TerminalPreview::render(std::string_view text, int columns, int rows) {
  columns = std::max(1, columns);
  rows = std::max(1, rows);
  if (columns != columns_ || rows != rows_ || !text.starts_with(fed_)) start_over(columns, rows);

  const std::string_view fresh = text.substr(fed_.size());
  std::string input = replace_all(fresh, "\n", "\r\n");
  // The emulator writes out of bounds when a wide character meets a single column.
  if (columns == 1) std::erase_if(input, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  vterm_input_write(emulator_.get(), input.data(), input.size());
  fed_ += fresh;

  Strings lines;
  for (int row = 0; row < rows; ++row) lines.push_back(row_text(row));
  return trim_right(join(lines, "\n"));
}

void TerminalPreview::start_over(int columns, int rows) {
  emulator_.reset(vterm_new(rows, columns), vterm_free);
  vterm_set_utf8(emulator_.get(), 1);
  // Answers to the program's queries have nowhere to go.
  vterm_output_set_callback(emulator_.get(), [](const char*, size_t, void*) {}, nullptr);
  VTermScreen* screen = vterm_obtain_screen(emulator_.get());
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  fed_.clear();
  columns_ = columns;
  rows_ = rows;
}

std::string TerminalPreview::row_text(int row) const {
  constexpr size_t bytes_per_cell = size_t{4} * VTERM_MAX_CHARS_PER_CELL;
  std::string line(static_cast<size_t>(columns_) * bytes_per_cell, '\0');
  const VTermRect cells{.start_row = row, .end_row = row + 1, .start_col = 0, .end_col = columns_};
  line.resize(vterm_screen_get_text(vterm_obtain_screen(emulator_.get()), line.data(), line.size(), cells));
  return trim_right(line, " ");
}

}  // namespace qorvane::terminal
