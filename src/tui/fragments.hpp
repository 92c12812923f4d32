#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/text.hpp"

/// Cell arithmetic on rows of styled fragments, for panes that lay their text out themselves. A fragment's style may
/// name several classes ("class:tool.row class:tool.ok"); the later ones win. Widths are terminal cells, from the one
/// width function.
namespace qorvane::tui::fragments {

using Fragments = std::vector<Fragment>;

/// The cells of one character; what reports none counts as none.
int char_cells(char32_t c);
int cells(std::string_view text);
int cells(const Fragments& fragments);
std::string plain(const Fragments& fragments);

/// Drops empty fragments and joins neighbours of the same style.
Fragments merged(Fragments fragments);
/// `base` with a class laid over it.
std::string with_style(std::string_view base, std::string_view top);
/// Every fragment's style with `top` laid over it.
Fragments styled(Fragments fragments, std::string_view top);
void append(Fragments& to, const Fragments& more);

/// One line of at most `width` cells, with whitespace runs made single blanks and "…" where it was cut.
std::string crop(std::string_view text, int width);

/// Word-wraps into rows of at most `width` cells. `first` prefixes the first row and `rest` the others; `hard`
/// breaks exactly at the edge. Line ends inside the text do not break a row. Never empty.
std::vector<Fragments> wrap(const Fragments& fragments, int width, const Fragments& first = {},
                            const Fragments& rest = {}, bool hard = false);
/// Wraps by cells only, with a line end starting a new row: for text that is already laid out.
std::vector<Fragments> wrap_cells(const Fragments& fragments, int width);

/// Exactly `width` cells: what fits of each fragment, and blanks in `fill` after it.
Fragments fit(const Fragments& fragments, int width, std::string_view fill = "");
/// The characters whose first column lies in [start, end).
std::string slice_cells(std::string_view text, int start, int end);
Fragments slice(const Fragments& fragments, int start, int end);
/// Lays `style` over the characters whose first column lies in [start, end).
Fragments highlight(const Fragments& fragments, int start, int end, std::string_view style);
/// `left` fitted to what `right` leaves of the width, then `right`; only `left` when `right` alone is too wide.
Fragments spread(const Fragments& left, const Fragments& right, int width);

}  // namespace qorvane::tui::fragments
