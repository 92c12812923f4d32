#include "terminal/preview.hpp"

#include <vterm.h>

#include <algorithm>

#include "base/regex.hpp"
#include "base/text.hpp"

namespace qorvane::terminal {
namespace {

/// The text up to an escape sequence that it ends inside of.
std::string_view complete_part(std::string_view text) {
  static const Regex unfinished(R"(\e(?:\[[0-?]*[ -/]*|[()]|[\]PX^_][^\a\e\n]*\e?)?\z)");
  const auto tail = unfinished.search(text);
  return tail ? text.substr(0, tail->start()) : text;
}

/// Only the escape sequences that the emulator is known to survive: it overruns its stack on more than
/// 16 parameters, and never returns from a "repeat" (CSI b) that follows no character.
std::string vetted(std::string_view text, int columns) {
  static const Regex sequence(R"(
      ([\ -~]) \e\[ (\d{1,3}) b
    | ( \e\[ [<-?]? \d{0,4} (?:[;:]\d{0,4}){0,15} [@-ac-~] | \e[()][0AB] | \e[78DEHMc] )
    | \e (?: \[[0-?]*[\ -/]*[@-~] | [\]PX^_][^\a\e\n]*(?:\a|\e\\) | [\ -/]*[0-~] )?
    | [\x{80}-\x{9f}]
  )",
                              Regex::extended | Regex::ascii);
  std::string safe = sequence.replace(text, [](const Regex::Match& match) {
    if (!match.matched(1)) return match.str(3);
    return repeat(match.view(1), 1 + static_cast<size_t>(parse_int(match.view(2)).value_or(0)));
  });
  // It also writes out of bounds when a wide character meets a single column.
  if (columns == 1) std::erase_if(safe, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  return safe;
}

}  // namespace

std::string TerminalPreview::render(std::string_view text, int columns, int rows) {
  columns = std::max(1, columns);
  rows = std::max(1, rows);
  if (columns != columns_ || rows != rows_ || !text.starts_with(fed_)) start_over(columns, rows);

  const std::string_view fresh = complete_part(text.substr(fed_.size()));
  const std::string input = replace_all(vetted(fresh, columns), "\n", "\r\n");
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
