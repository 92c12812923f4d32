#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

/// Making plain text fit a screen. Widths are cells, and a glyph is never split.
namespace qorvane::tui {

/// Without escape sequences and control characters, other than line feeds and tabs; valid UTF-8.
std::string sanitize(std::string_view text);

/// The longest end of the text that fits.
std::string_view last_cells(std::string_view text, int cells);

/// The most cells that any terminal gives the text: one set up for East Asian scripts draws the characters of
/// ambiguous width (`data/ui/ambiguous_width.txt`) two cells wide.
int pessimistic_width(std::string_view text);

enum class Crop { end, middle };
/// At most `width` cells, with "…" where text was left out.
std::string crop_cells(std::string_view text, int width, Crop where = Crop::end);
/// At most `width` cells, ending in `suffix` when text was left out and the suffix itself fits.
std::string truncate_display(std::string_view text, int width, std::string_view suffix = "");
/// Word-wrapped lines of at most `width` cells.
Strings wrap_text(std::string_view text, int width);

/// Beyond a positive `limit`, keeps the first and last `limit / 2` rows around `marker(the number left out)`.
template <class Row, class Marker>
void fold_middle(std::vector<Row>& rows, int limit, Marker marker) {
  if (limit <= 0 || rows.size() <= static_cast<size_t>(limit)) return;
  const int keep = limit / 2;
  Row mark = marker(rows.size() - 2 * static_cast<size_t>(keep));
  rows.insert(rows.erase(rows.begin() + keep, rows.end() - keep), std::move(mark));
}

Strings non_blank_lines(std::string_view text);
/// The non-blank lines. Beyond a positive `limit`: the first and last `limit / 2` around "… <n> more lines".
Strings fold_lines(std::string_view text, int limit);
/// For each path, the shortest run of trailing segments that tells it from the others.
Strings shortest_unique(const Strings& paths);

/// Whether the characters of `pattern` occur in `text` in that order. Callers fold the case of both.
bool fuzzy_match(std::string_view text, std::string_view pattern);

}  // namespace qorvane::tui
