#pragma once

#include <vector>

#include "workflow/chars.hpp"

/// Small readers that the ZRN grammar, its conditions and its validator share.
namespace qorvane::workflow::zrn::scan {

inline size_t skip_blank(CharsView text, size_t at) {
  while (at < text.size() && is_blank_char(text[at])) ++at;
  return at;
}

/// Cuts at every comma; the pieces keep their blanks.
inline std::vector<CharsView> split_plain(CharsView text) {
  std::vector<CharsView> pieces;
  size_t start = 0;
  for (size_t comma = text.find(U','); comma != CharsView::npos; comma = text.find(U',', start)) {
    pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

/// A letter or underscore, then letters, digits, underscores and hyphens (ASCII).
inline bool is_field_name(CharsView text) { return is_identifier(text); }

}  // namespace qorvane::workflow::zrn::scan
