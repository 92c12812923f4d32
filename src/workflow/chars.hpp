#pragma once

#include <string>
#include <string_view>

#include "base/utf8.hpp"

/// Workflow sources are read as code points: every offset, column and cut the languages report counts them.
namespace qorvane::workflow {

using Chars = std::u32string;
using CharsView = std::u32string_view;

inline bool is_blank_char(char32_t c) { return is_space(c); }
/// A letter, digit or underscore of any script.
inline bool is_word_char(char32_t c) { return c == U'_' || is_alnum(c); }
inline bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
inline bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

CharsView trim_chars(CharsView text);
inline std::string utf8(CharsView text) { return to_utf8(text); }
inline std::string trimmed_utf8(CharsView text) { return to_utf8(trim_chars(text)); }
inline bool starts_at(CharsView text, size_t at, CharsView part) {
  return at <= text.size() && text.substr(at).starts_with(part);
}

/// An ASCII letter or "_", then ASCII letters, digits, "_" or "-".
bool is_identifier(CharsView text);
/// Not empty once trimmed, no leading "/" or "\\", no drive prefix such as "C:\\", no "://".
bool is_relative_path(std::string_view path);

}  // namespace qorvane::workflow
