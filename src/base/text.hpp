#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// Everyday operations on UTF-8 text. Counting and cutting by character or cell is in utf8.hpp.
namespace qorvane {

using Strings = std::vector<std::string>;

/// Without Unicode white space at the ends.
std::string trim(std::string_view text);
std::string trim_left(std::string_view text);
std::string trim_right(std::string_view text);
/// Without any of the ASCII characters `chars` at the ends.
std::string trim(std::string_view text, std::string_view chars);
std::string trim_left(std::string_view text, std::string_view chars);
std::string trim_right(std::string_view text, std::string_view chars);
/// As `trim`, without the copy.
std::string_view trim_view(std::string_view text);
bool is_blank(std::string_view text);
/// Trimmed, with each run of white space turned into one blank.
std::string collapse_spaces(std::string_view text);

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
/// Full Unicode case folding, for caseless comparison.
std::string case_fold(std::string_view text);

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != text.npos; }
bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts);
bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes);
bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> suffixes);
bool is_one_of(std::string_view text, std::initializer_list<std::string_view> choices);
/// Whether a sequence holds the value.
template <class Range, class Value>
bool has_item(const Range& items, const Value& value) {
  return std::find(std::begin(items), std::end(items), value) != std::end(items);
}
/// Occurrences of `part` that do not overlap.
size_t count_of(std::string_view text, std::string_view part);
/// Non-empty and all ASCII digits.
bool is_digits(std::string_view text);
/// Exactly `digits` lower-case hexadecimal digits.
bool is_hex(std::string_view text, size_t digits);

std::string remove_prefix(std::string_view text, std::string_view prefix);
std::string remove_suffix(std::string_view text, std::string_view suffix);
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
std::string repeat(std::string_view text, size_t times);
/// `text`, or `fallback` when it is empty.
std::string or_default(std::string_view text, std::string_view fallback);

/// Splits at every `separator` (at most `max_splits` times), keeping empty pieces.
Strings split(std::string_view text, std::string_view separator, size_t max_splits = SIZE_MAX);
/// Splits at runs of white space. After `max_splits` the rest is one piece.
Strings split_words(std::string_view text, size_t max_splits = SIZE_MAX);
/// The text before and after the first `separator`; without one, the whole text and "".
std::pair<std::string, std::string> split_once(std::string_view text, std::string_view separator);
/// Lines ended by LF, CR LF or CR. A final line end adds no empty line.
Strings split_lines(std::string_view text, bool keep_ends = false);
/// As `split_lines`, as views into `text`.
std::vector<std::string_view> line_views(std::string_view text, bool keep_ends = false);
std::string first_line(std::string_view text);
/// Turns CR LF and a lone CR into LF.
std::string normalize_newlines(std::string_view text);

template <class Range>
std::string join(const Range& parts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!std::exchange(first, false)) out += separator;
    out += part;
  }
  return out;
}
/// Joins the parts that are not empty.
std::string join_present(const Strings& parts, std::string_view separator);
/// Each item once, in order of first appearance.
Strings unique_items(const Strings& items);

/// A whole decimal number with an optional sign and surrounding white space.
std::optional<int64_t> parse_int(std::string_view text);
/// A finite number; "nan" and "inf" are not numbers.
std::optional<double> parse_double(std::string_view text);
/// 1234567 as "1,234,567".
std::string with_thousands(int64_t number);
/// "999", "12.3k", "1.0M".
std::string compact_count(int64_t count);
/// The shortest text that reads back as `number`; whole values end in ".0".
std::string format_double(double number);
/// `number` rounded to `digits` decimals.
double round_to(double number, int digits);
/// "1 file", "2 files". `many` defaults to the noun with an "s".
std::string count_noun(int64_t count, std::string_view noun, std::string_view many = {});
/// The text as a quoted literal with escapes: 'plain', "it's", 'a\nb'.
std::string quote_literal(std::string_view text);

/// Replaces each `{name}` that `values` knows, in one pass; all other braces stay.
std::string fill(std::string_view pattern, const std::vector<std::pair<std::string_view, std::string>>& values);

/// Without terminal escape sequences (CSI, OSC, DCS and the short forms) and carriage returns.
std::string strip_ansi(std::string_view text);

/// Shell-style wildcards `*`, `?`, `[a-z]` and `[!a-z]`, case-sensitive; `*` also matches "/".
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace qorvane
