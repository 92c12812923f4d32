/*
 * Measures text for terminals that may draw ambiguous characters two cells wide, by counting each
 * of them as two. The ranges come from a data file, parsed once on first use.
 */
#include <map>

#include "base/data.hpp"
#include "base/utf8.hpp"
#include "tui/fit.hpp"

namespace qorvane::tui {
namespace {

bool is_ambiguous(char32_t c) {
  static const std::map<char32_t, char32_t> first_by_last = [] {
    std::map<char32_t, char32_t> ranges;
    for (const std::string& range : split_words(data_text("ui/ambiguous_width.txt"))) {
      const Strings ends = split(range, "-");
      // A lone code point without "-" has the same front and back, and so becomes a range of one.
      ranges.emplace(std::stoul(ends.back(), nullptr, 16), std::stoul(ends.front(), nullptr, 16));
    }
    return ranges;
  }();
  // Keyed by last code point, `lower_bound` finds the first range ending at or after `c`. For a
  // range 10-1F, 15 lies inside; 0F finds the same range but fails the test on its start. This
  // relies on ranges that do not overlap.
  const auto found = first_by_last.lower_bound(c);
  return found != first_by_last.end() && found->second <= c;
}

}  // namespace

int pessimistic_width(std::string_view text) {
  int width = 0;
  for (const char32_t c : to_utf32(text))
    width += c > 0x7F && cell_width(c) == 1 && is_ambiguous(c) ? 2 : cell_width(c);
  return width;
}

}  // namespace qorvane::tui
