/*
 * Helps when an anchor does not match the file. One function strips copied line numbers; the other
 * compares the anchor's first line with the lines of the file and describes the nearest. That
 * search first asks RatioCeiling for a cheap upper bound, and computes the costly ratio only where
 * the bound could beat the best so far.
 */
#include "tools/edit/anchor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <vector>

#include "base/diff.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qorvane::tools {
namespace {

constexpr double least_hint_ratio = 0.6;
constexpr size_t shown_line_chars = 160;

/// A cheap upper bound of `similarity_ratio` against one text: the longest common subsequence,
/// computed one machine word of that text at a time.
class RatioCeiling {
 public:
  explicit RatioCeiling(std::string_view probe) {
    for (const char32_t c : to_utf32(probe)) {
      if (length_ % word_bits == 0) positions_.emplace_back();
      // Characters share 256 buckets. A collision can only add matches, so the result remains an
      // upper bound.
      positions_.back()[c % buckets] |= uint64_t{1} << (length_++ % word_bits);
    }
  }

  double against(std::string_view line) const {
    const std::u32string chars = to_utf32(line);
    size_t common = 0;
    // Each block of 64 probe characters is matched against the whole line on its own. The sum can
    // exceed the true common length but never fall below it.
    for (const auto& positions : positions_) {
      uint64_t unmatched = ~uint64_t{0};
      for (const char32_t c : chars) {
        const uint64_t matches = unmatched & positions[c % buckets];
        // At the end each clear bit stands for one common character. For probe "abc" and line
        // "ac", bits 0 and 2 end up clear, so common is 2 and the ratio is 2 * 2 / (3 + 2) = 0.8.
        unmatched = (unmatched + matches) | (unmatched - matches);
      }
      common += static_cast<size_t>(std::popcount(~unmatched));
    }
    return 2.0 * static_cast<double>(std::min(common, chars.size())) / static_cast<double>(length_ + chars.size());
  }

 private:
  static constexpr size_t word_bits = 64;
  static constexpr size_t buckets = 256;
  std::vector<std::array<uint64_t, buckets>> positions_;
  size_t length_ = 0;
};

/// The index of the line most like the probe, the first among equals.
std::optional<size_t> closest_line(const std::vector<std::string_view>& lines, std::string_view probe) {
  const RatioCeiling ceiling(probe);
  std::optional<size_t> best;
  double best_ratio = least_hint_ratio;
  // The first hit may equal 0.6; later ones must exceed the best, which keeps the first among
  // equals.
  const auto improves = [&](double ratio) { return best ? ratio > best_ratio : ratio >= best_ratio; };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trim_view(lines[i]);
    if (!improves(ceiling.against(line))) continue;
    if (const double ratio = similarity_ratio(probe, line); improves(ratio)) {
      best = i;
      best_ratio = ratio;
    }
  }
  return best;
}

}  // namespace

std::string strip_read_line_numbers(std::string_view text) {
  static const Regex prefix(fmt::format(R"([ \t]*\d+{})", line_number_mark));
  if (!contains(text, line_number_mark)) return std::string(text);
  Strings lines = split(text, "\n");
  for (std::string& line : lines) {
    if (is_blank(line)) continue;
    const auto match = prefix.match(line);
    // One line with content but no number means that the marks may be real text, so nothing is
    // stripped.
    if (!match) return std::string(text);
    line.erase(0, match->end());
  }
  return join(lines, "\n");
}

std::string edit_anchor_hint(std::string_view content, std::string_view anchor) {
  const std::string probe = trim(first_line(trim_view(anchor)));
  if (probe.empty()) return {};
  const auto lines = line_views(content);
  const auto best = closest_line(lines, probe);
  if (!best) return {};

  const std::string_view line = lines[*best];
  std::string hint =
      fmt::format(" Closest match is line {} of the file as it stands on disk ({}): {}. Anchor on those exact bytes.",
                  *best + 1, trim_view(line) == probe ? "identical once whitespace is ignored" : "similar",
                  quote_literal(clip(line, shown_line_chars, "...")));
  if (contains(anchor, line_number_mark)) hint += " Your anchor carries fs.read's 'N→' display prefixes; drop them.";
  return hint;
}

}  // namespace qorvane::tools
