/*
 * Trims and tests short texts from workflow sources, working on code points except for paths,
 * which come as UTF-8.
 */
#include "workflow/chars.hpp"

#include "base/text.hpp"

namespace qorvane::workflow {

// The result is a view into `text` and must not outlive its characters. A text of blanks gives an
// empty view.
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

bool is_relative_path(std::string_view path) {
  const std::string text = trim(path);
  if (text.empty() || text.starts_with('/') || text.starts_with('\\')) return false;
  // A drive needs a letter, a colon and a slash of either kind, so "C:/a" is refused.
  const bool drive = text.size() >= 3 && is_ascii_letter(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
                     (text[2] == '/' || text[2] == '\\');
  return !drive && !contains(text, "://");
}

}  // namespace qorvane::workflow
