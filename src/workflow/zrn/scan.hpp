#pragma once

#include <optional>
#include <string>
#include <tuple>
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

/// "#X.f#" or "#X.f[-1]#": node, field and whether it is the previous value.
inline std::optional<std::tuple<std::string, std::string, bool>> output_reference(const std::string& text) {
  if (text.size() < 5 || text.front() != '#' || text.back() != '#') return std::nullopt;
  std::string inner = text.substr(1, text.size() - 2);
  const bool previous = inner.ends_with("[-1]");
  if (previous) inner.resize(inner.size() - 4);
  const size_t dot = inner.find('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string node = inner.substr(0, dot);
  const std::string field = inner.substr(dot + 1);
  if (!is_field_name(to_utf32(node)) || !is_field_name(to_utf32(field))) return std::nullopt;
  return std::tuple{node, field, previous};
}

}  // namespace qorvane::workflow::zrn::scan
