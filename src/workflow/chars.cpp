#include "workflow/chars.hpp"

namespace qorvane::workflow {

CharsView trim_chars(CharsView text) {
  size_t from = 0;
  size_t to = text.size();
  while (from < to && is_blank_char(text[from])) ++from;
  while (to > from && is_blank_char(text[to - 1])) --to;
  return text.substr(from, to - from);
}

bool is_identifier(CharsView text) {
  if (text.empty() || !(is_ascii_letter(text[0]) || text[0] == U'_')) return false;
  for (const char32_t c : text.substr(1)) {
    if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == U'_' || c == U'-')) return false;
  }
  return true;
}

}  // namespace qorvane::workflow
