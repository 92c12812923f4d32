/*
 * Trims, splits, joins, case-maps and formats UTF-8 text, and parses numbers out of it. White
 * space is judged by whole characters: trimming, blank tests and word splitting share one scanner
 * that decodes as it goes, while separators, line ends and escape sequences are found as bytes.
 * Number parsing trims first and gives nothing unless the whole text is used up. Views that are
 * returned point into the caller's text, which must outlive them.
 */
#include "base/text.hpp"

#include <utf8proc.h>

#include <bitset>
#include <charconv>

#include "base/utf8.hpp"

namespace qorvane {
namespace {

/// The first byte from `at` on whose character is white space (or is not, as asked).
size_t find_space(std::string_view text, size_t at, bool space) {
  // `at` moves on only after its character failed the test, so the result is where the character
  // found begins, or the text's size.
  for (size_t after = at; at < text.size(); at = after) {
    if (is_space(next_char(text, after)) == space) break;
  }
  return at;
}

// Takes whole characters off the end, since white space beyond ASCII has several bytes.
std::string_view without_trailing_space(std::string_view text) {
  while (!text.empty()) {
    const std::string last = last_chars(text, 1);
    if (find_space(last, 0, false) < last.size()) break;
    text.remove_suffix(last.size());
  }
  return text;
}

// ASCII letters from `first` to `last` change case by flipping bit 0x20, as 'A' (0x41) becomes 'a'
// (0x61). Other characters are converted one to one; only `case_fold` can turn one into several.
std::string map_case(std::string_view text, char first, char last, utf8proc_int32_t (*convert)(utf8proc_int32_t)) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const char byte = text[at];
    if (static_cast<unsigned char>(byte) < 0x80) {
      out += byte >= first && byte <= last ? static_cast<char>(byte ^ 0x20) : byte;
      ++at;
    } else {
      append_utf8(out, static_cast<char32_t>(convert(static_cast<utf8proc_int32_t>(next_char(text, at)))));
    }
  }
  return out;
}

template <class Number>
std::optional<Number> parse_number(std::string_view text) {
  text = trim_view(text);
  // `from_chars` takes a minus sign but no plus, so one plus is dropped here. "+-5" keeps its plus
  // and is thereby refused.
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text, a value out of range and trailing characters, as in "12x", all give nothing.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// The byte after the escape sequence whose ESC is at `at`.
size_t skip_escape(std::string_view text, size_t at) {
  const auto in_range = [&](char low, char high) { return at < text.size() && text[at] >= low && text[at] <= high; };
  if (++at == text.size()) return at;
  const char kind = text[at];
  // These kinds open a string ended by BEL or ESC \. If a line feed, another ESC or the end of the
  // text comes first, only the two opening bytes are skipped, so an unfinished sequence does not
  // swallow the text after it.
  if (contains("]PX^_", {&kind, 1})) {
    const size_t end = text.find_first_of("\a\x1b\n", at);
    if (end == text.npos) return at + 1;
    if (text[end] == '\a') return end + 1;
    return text.substr(end).starts_with("\x1b\\") ? end + 2 : at + 1;
  }
  if (kind == '[') {
    // For ESC [31m this passes "31" and stops at "m", the final byte.
    for (++at; in_range(0x20, 0x3F);) ++at;
  } else {
    while (in_range(0x20, 0x2F)) ++at;
  }
  // A byte that cannot end a sequence, such as a line feed, stays in the text.
  return in_range(0x30, 0x7E) ? at + 1 : at;
}

/// Matches `c` against the wildcard item at `at` and moves past the item.
bool match_item(std::string_view pattern, size_t& at, char32_t c) {
  const char32_t item = next_char(pattern, at);
  if (item == '?') return true;
  if (item != '[') return item == c;
  const bool negated = pattern.substr(at).starts_with('!');
  const size_t first = at + (negated ? 1 : 0);
  // The search starts one byte into the set, so a bracket placed first is a member: "[]a]" matches
  // "]" or "a".
  const size_t close = pattern.find(']', first + 1);
  // An unclosed "[" stands for itself, and `at` is left just behind it.
  if (close == pattern.npos) return c == '[';
  bool found = false;
  for (size_t i = first; i < close;) {
    const char32_t low = next_char(pattern, i);
    // A hyphen makes a range only with a character after it in the set: "[a-]" matches "a" or "-".
    const char32_t high = i + 1 < close && pattern[i] == '-' ? next_char(pattern, ++i) : low;
    found = found || (c >= low && c <= high);
  }
  at = close + 1;
  return found != negated;
}

}  // namespace

std::string_view trim_view(std::string_view text) {
  return without_trailing_space(text.substr(find_space(text, 0, false)));
}
std::string trim(std::string_view text) { return std::string(trim_view(text)); }
std::string trim_left(std::string_view text) { return std::string(text.substr(find_space(text, 0, false))); }
std::string trim_right(std::string_view text) { return std::string(without_trailing_space(text)); }
std::string trim(std::string_view text, std::string_view chars) { return trim_right(trim_left(text, chars), chars); }

std::string trim_left(std::string_view text, std::string_view chars) {
  // `substr` throws on a start past the end, so `npos` is cut down to the size.
  return std::string(text.substr(std::min(text.find_first_not_of(chars), text.size())));
}

std::string trim_right(std::string_view text, std::string_view chars) {
  // When nothing is left to keep, `npos` + 1 wraps to 0 and the result is empty.
  return std::string(text.substr(0, text.find_last_not_of(chars) + 1));
}

bool is_blank(std::string_view text) { return find_space(text, 0, false) == text.size(); }
std::string collapse_spaces(std::string_view text) { return join(split_words(text), " "); }
std::string to_lower(std::string_view text) { return map_case(text, 'A', 'Z', utf8proc_tolower); }
std::string to_upper(std::string_view text) { return map_case(text, 'a', 'z', utf8proc_toupper); }

std::string case_fold(std::string_view text) {
  if (is_ascii(text)) return to_lower(text);
  std::string out;
  for (const char32_t c : to_utf32(text)) {
    // One character may fold to several, as "ß" does to "ss".
    utf8proc_int32_t folded[4];
    const auto count = utf8proc_decompose_char(static_cast<int32_t>(c), folded, 4, UTF8PROC_CASEFOLD, nullptr);
    for (int i = 0; i < count && i < 4; ++i) append_utf8(out, static_cast<char32_t>(folded[i]));
  }
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  constexpr size_t few = 4;
  if (parts.size() < few)
    return std::ranges::any_of(parts, [&](std::string_view part) { return contains(text, part); });
  // One pass over the text, comparing only where the first two bytes of a part may stand, costs less
  // than a search for each of many short parts, whose first bytes are everywhere. The filters are kept
  // small, since most texts asked are one command line: two bytes that share a slot cost one comparison.
  constexpr size_t slots = 1024;
  const auto slot = [](char first, char second) {
    // The casts keep bytes from 0x80 up from becoming negative. "rm" falls in slot (114 * 31 +
    // 109) % 1024 = 571.
    return (static_cast<size_t>(static_cast<unsigned char>(first)) * 31 + static_cast<unsigned char>(second)) % slots;
  };
  std::bitset<256> alone;
  std::bitset<slots> starts;
  for (const std::string_view part : parts) {
    // `contains` finds an empty part in any text, so both ways of searching agree.
    if (part.empty()) return true;
    if (part.size() == 1) {
      alone.set(static_cast<unsigned char>(part.front()));
    } else {
      starts.set(slot(part[0], part[1]));
    }
  }
  for (size_t at = 0; at < text.size(); ++at) {
    if (alone.test(static_cast<unsigned char>(text[at]))) return true;
    if (at + 1 == text.size()) break;
    if (!starts.test(slot(text[at], text[at + 1]))) continue;
    const std::string_view rest = text.substr(at);
    // The slot may have been set by another pair, so the parts themselves decide.
    if (std::ranges::any_of(parts, [&](std::string_view part) { return part.size() > 1 && rest.starts_with(part); }))
      return true;
  }
  return false;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view prefix) { return text.starts_with(prefix); });
}

bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> suffixes) {
  return std::ranges::any_of(suffixes, [&](std::string_view suffix) { return text.ends_with(suffix); });
}

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> choices) {
  return has_item(choices, text);
}

size_t count_of(std::string_view text, std::string_view part) {
  // An empty part would be found again and again at the same place, without end.
  if (part.empty()) return 0;
  size_t count = 0;
  for (size_t at = 0; (at = text.find(part, at)) != text.npos; at += part.size()) ++count;
  return count;
}

bool is_digits(std::string_view text) { return !text.empty() && text.find_first_not_of("0123456789") == text.npos; }

bool is_hex(std::string_view text, size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdef") == text.npos;
}

std::string remove_prefix(std::string_view text, std::string_view prefix) {
  return std::string(text.starts_with(prefix) ? text.substr(prefix.size()) : text);
}

std::string remove_suffix(std::string_view text, std::string_view suffix) {
  return std::string(text.ends_with(suffix) ? text.substr(0, text.size() - suffix.size()) : text);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  // An empty `from` leaves the text as it was. The search resumes behind each match in `text`, so
  // what `to` brings in is not replaced again.
  for (size_t at = 0; !from.empty() && (at = text.find(from, start)) != text.npos; start = at + from.size()) {
    out.append(text.substr(start, at - start)).append(to);
  }
  out.append(text.substr(start));
  return out;
}

std::string repeat(std::string_view text, size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  while (times-- > 0) out += text;
  return out;
}

std::string or_default(std::string_view text, std::string_view fallback) {
  return std::string(text.empty() ? fallback : text);
}

Strings split(std::string_view text, std::string_view separator, size_t max_splits) {
  Strings pieces;
  // There is at least one piece: an empty text or separator gives the text itself. "a,b,c" split
  // once is "a" and "b,c".
  for (size_t at = 0; pieces.size() < max_splits && !separator.empty() && (at = text.find(separator)) != text.npos;) {
    pieces.emplace_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
  pieces.emplace_back(text);
  return pieces;
}

Strings split_words(std::string_view text, size_t max_splits) {
  Strings words;
  for (size_t at = 0, end = 0; (at = find_space(text, end, false)) < text.size();) {
    // The last piece keeps its inner and trailing white space: "a b  c " with one split gives "a"
    // and "b  c ".
    end = words.size() < max_splits ? find_space(text, at, true) : text.size();
    words.emplace_back(text.substr(at, end - at));
  }
  return words;
}

std::pair<std::string, std::string> split_once(std::string_view text, std::string_view separator) {
  Strings pieces = split(text, separator, 1);
  // Without a separator there is one piece; this adds the empty second.
  pieces.resize(2);
  return {std::move(pieces[0]), std::move(pieces[1])};
}

std::vector<std::string_view> line_views(std::string_view text, bool keep_ends) {
  std::vector<std::string_view> lines;
  size_t next_lf = text.find('\n');
  size_t next_cr = text.find('\r');
  for (size_t at = 0, after = 0; at < text.size(); at = after) {
    // A position is looked up again only when the scan has passed it. `npos` is never passed, so a
    // text without CR is searched for it just once.
    if (next_lf < at) next_lf = text.find('\n', at);
    if (next_cr < at) next_cr = text.find('\r', at);
    const size_t end = std::min({next_lf, next_cr, text.size()});
    // In "a\r\nb" the CR at 1 and the LF at 2 put `after` at 3. On a last line without an end,
    // `min` brings it back from one past the text.
    after = std::min(end + (end == next_cr && next_lf == end + 1 ? 2 : 1), text.size());
    lines.push_back(text.substr(at, (keep_ends ? after : end) - at));
  }
  return lines;
}

Strings split_lines(std::string_view text, bool keep_ends) {
  const auto views = line_views(text, keep_ends);
  return {views.begin(), views.end()};
}

std::string first_line(std::string_view text) { return std::string(text.substr(0, text.find_first_of("\r\n"))); }

std::string normalize_newlines(std::string_view text) {
  if (text.find('\r') == text.npos) return std::string(text);
  // CR LF must go first, or its CR would become a second LF.
  return replace_all(replace_all(text, "\r\n", "\n"), "\r", "\n");
}

std::string join_present(const Strings& parts, std::string_view separator) {
  std::vector<std::string_view> present(parts.begin(), parts.end());
  std::erase(present, "");
  return join(present, separator);
}

Strings unique_items(const Strings& items) {
  Strings out;
  // The views point into `items`, which stays put, and not into `out`, whose strings may move as
  // it grows.
  std::unordered_set<std::string_view> seen;
  for (const auto& item : items) {
    if (seen.insert(item).second) out.push_back(item);
  }
  return out;
}

std::optional<int64_t> parse_int(std::string_view text) { return parse_number<int64_t>(text); }

std::optional<double> parse_double(std::string_view text) {
  const auto value = parse_number<double>(text);
  // `from_chars` reads "inf" and "nan" too, so they are sorted out here.
  return value && std::isfinite(*value) ? value : std::nullopt;
}

std::string with_thousands(int64_t number) {
  // Subtracting as unsigned gives the magnitude even of the lowest `int64_t`, whose negation would
  // overflow.
  return fmt::format("{}{}", number < 0 ? "-" : "",
                     fmt::group_digits(number < 0 ? 0 - static_cast<uint64_t>(number) : static_cast<uint64_t>(number)));
}

std::string compact_count(int64_t count) {
  if (count < 1000) return std::to_string(count);
  const auto real = static_cast<double>(count);
  return count < 1'000'000 ? fmt::format("{:.1f}k", real / 1e3) : fmt::format("{:.1f}M", real / 1e6);
}

std::string format_double(double number) {
  std::string text = fmt::format("{}", number);
  // The "n" leaves "nan" and "inf" alone, and "e" an exponent; 3.0 is printed as "3" and needs the
  // ending.
  if (text.find_first_of(".en") == text.npos) text += ".0";
  return text;
}

double round_to(double number, int digits) {
  // Rounds by way of text: 3.14159 to two digits is "3.14", read back. Infinity and NaN do not
  // parse and come back unchanged.
  return parse_double(fmt::format("{:.{}f}", number, digits)).value_or(number);
}

std::string count_noun(int64_t count, std::string_view noun, std::string_view many) {
  if (count == 1) return fmt::format("1 {}", noun);
  return many.empty() ? fmt::format("{} {}s", count, noun) : fmt::format("{} {}", count, many);
}

std::string quote_literal(std::string_view text) {
  // Double quotes serve only text with an apostrophe and no double quote, so a quote needs
  // escaping only when both occur.
  const char quote = contains(text, "'") && !contains(text, "\"") ? '"' : '\'';
  std::string out(1, quote);
  for (const char32_t c : to_utf32(text)) {
    if (c == '\\' || c == static_cast<char32_t>(quote)) {
      out += {'\\', static_cast<char>(c)};
    } else if (c == '\n' || c == '\r' || c == '\t') {
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0xA0)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else {
      append_utf8(out, c);
    }
  }
  return out += quote;
}

std::string fill(std::string_view pattern, const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string out;
  for (size_t open = 0; (open = pattern.find('{')) != pattern.npos;) {
    out += pattern.substr(0, open);
    pattern.remove_prefix(open + 1);
    // The closing brace must follow at once, so "{ab}" is not taken for a value named "a".
    const auto value = std::ranges::find_if(values, [&](const auto& entry) {
      return pattern.starts_with(entry.first) && pattern.substr(entry.first.size()).starts_with('}');
    });
    if (value == values.end()) {
      // Only the brace is passed over, so a name behind it is still found: "{{x}" with x as 1
      // gives "{1".
      out += '{';
    } else {
      out += value->second;
      pattern.remove_prefix(value->first.size() + 1);
    }
  }
  out += pattern;
  return out;
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t escape = std::min(text.find('\x1b', at), text.size());
    out += text.substr(at, escape - at);
    // `skip_escape` moves at least past the ESC, so the loop always advances.
    at = escape < text.size() ? skip_escape(text, escape) : escape;
  }
  std::erase(out, '\r');
  return out;
}

// Only the latest star is remembered; on a mismatch it takes one more character and matching
// resumes behind it. With "*ab" on "aab", the star first takes nothing and "b" fails on the second
// "a"; then it takes one "a" and "ab" matches.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  size_t p = 0;
  size_t t = 0;
  size_t after_star = pattern.npos;
  size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      after_star = ++p;
      star_text = t;
    } else if (p == pattern.size() || !match_item(pattern, p, next_char(text, t))) {
      // The condition above moves `p` and `t` on a match, and may have moved them on a mismatch
      // too, so both are set afresh here.
      if (after_star == pattern.npos) return false;
      next_char(text, star_text);
      p = after_star;
      t = star_text;
    }
  }
  // With the text used up, only stars may remain, as they can match nothing.
  return pattern.find_first_not_of('*', p) == pattern.npos;
}

}  // namespace qorvane
