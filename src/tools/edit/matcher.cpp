/*
 * Finds the passage that an inexact anchor means by trying five comparisons in turn. Both texts
 * are split into lines once, and each strategy proposes candidates as views into the content.
 * locate_anchor drops those already tried or far larger than the anchor, and returns the first
 * that occurs once, or simply the first when repeats are allowed. The result points into the
 * caller's content and must not outlive it.
 */
#include "tools/edit/matcher.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qorvane::tools {
namespace {

constexpr double block_similarity_threshold = 0.65;

using Views = std::vector<std::string_view>;

/// A text split at LF. One that ends with LF has a final empty line.
struct Lines {
  explicit Lines(std::string_view whole) : text(whole) {
    // The bound is inclusive, so "a\n" gives "a" and "", and an empty text still gives one line.
    // raw.back() relies on that.
    for (size_t start = 0; start <= text.size();) {
      const size_t end = std::min(text.find('\n', start), text.size());
      raw.push_back(text.substr(start, end - start));
      trimmed.push_back(trim_view(raw.back()));
      start = end + 1;
    }
  }

  size_t size() const { return raw.size(); }
  size_t size_without_final_empty() const { return size() - (raw.back().empty() ? 1 : 0); }
  // The lines are views into one buffer, so a run can span them. count must be at least 1, and the
  // LF after the last line is left out.
  std::string_view run(size_t first, size_t count) const { return {raw[first].begin(), raw[first + count - 1].end()}; }

  std::string_view text;
  Views raw;
  Views trimmed;
};

/// Where the anchor's first `count` lines occur, each compared without its outer white space.
std::vector<size_t> trimmed_starts(const Lines& content, const Lines& anchor, size_t count) {
  std::vector<size_t> starts;
  const auto wanted = std::span(anchor.trimmed).first(count);
  for (size_t at = 0; count > 0 && at + count <= content.size(); ++at) {
    if (std::ranges::equal(std::span(content.trimmed).subspan(at, count), wanted)) starts.push_back(at);
  }
  return starts;
}

Views exact(const Lines& content, const Lines& anchor) {
  const size_t at = content.text.find(anchor.text);
  if (at == std::string_view::npos) return {};
  return {content.text.substr(at, anchor.text.size())};
}

Views line_trimmed(const Lines& content, const Lines& anchor) {
  const size_t count = anchor.size_without_final_empty();
  Views found;
  for (const size_t at : trimmed_starts(content, anchor, count)) found.push_back(content.run(at, count));
  return found;
}

/// Whether the lines that are not empty, joined by blanks, give `wanted`.
bool spell(std::span<const std::string> lines, std::string_view wanted) {
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    if (!wanted.starts_with(line)) return false;
    wanted.remove_prefix(line.size());
    // Once wanted is used up, a further line with content fails at starts_with, while empty ones
    // pass.
    if (wanted.empty()) continue;
    if (wanted.front() != ' ') return false;
    wanted.remove_prefix(1);
  }
  return wanted.empty();
}

Views whitespace_normalized(const Lines& content, const Lines& anchor) {
  const std::string wanted = collapse_spaces(anchor.text);
  Strings collapsed;
  for (const std::string_view line : content.trimmed) collapsed.push_back(collapse_spaces(line));

  Views found;
  const auto add_runs_of = [&](size_t count) {
    for (size_t at = 0; at + count <= content.size(); ++at) {
      if (spell(std::span(collapsed).subspan(at, count), wanted)) found.push_back(content.run(at, count));
    }
  };
  // A single line is tried too, so that an anchor broken over two lines can match a file that has
  // it all on one.
  add_runs_of(1);
  if (anchor.size() > 1) add_runs_of(anchor.size());
  return found;
}

/// The lines without the indentation that all those with content share.
Views dedented(std::span<const std::string_view> lines) {
  size_t common = SIZE_MAX;
  for (const std::string_view line : lines) {
    // Counted in characters, not bytes. Indents of 4 and 8 become 0 and 4; if all lines are blank,
    // common is never used.
    if (!is_blank(line)) common = std::min(common, char_count(line) - char_count(trim_left(line)));
  }
  Views out;
  for (const std::string_view line : lines)
    out.push_back(is_blank(line) ? line : line.substr(byte_offset(line, common)));
  return out;
}

Views indentation_flexible(const Lines& content, const Lines& anchor) {
  const Views wanted = dedented(anchor.raw);
  Views found;
  // These starts already agree apart from outer white space, so what the comparison adds is the
  // indentation of the lines relative to each other.
  for (const size_t at : trimmed_starts(content, anchor, anchor.size())) {
    if (dedented(std::span(content.raw).subspan(at, anchor.size())) == wanted) {
      found.push_back(content.run(at, anchor.size()));
    }
  }
  return found;
}

size_t levenshtein(std::u32string_view a, std::u32string_view b) {
  std::vector<size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), size_t{0});
  for (const char32_t c : a) {
    // One row serves the whole table: before its update row[j] is the distance for the previous
    // prefix of a, and diagonal is that prefix's value at j - 1. "ab" against "b" ends at 1.
    size_t diagonal = row[0]++;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t best = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (c == b[j - 1] ? 0 : 1)});
      diagonal = std::exchange(row[j], best);
    }
  }
  return row.back();
}

/// From 0 to 1. Two empty lines say nothing about a block, and count as 0.
double line_similarity(std::string_view a, std::string_view b) {
  if (a == b) return a.empty() ? 0 : 1;
  const std::u32string left = to_utf32(a);
  const std::u32string right = to_utf32(b);
  // The texts differ here, so the longer one is not empty and the divisor is not 0. "abcd" and
  // "abxd" give 1 - 1/4 = 0.75.
  return 1 - static_cast<double>(levenshtein(left, right)) / static_cast<double>(std::max(left.size(), right.size()));
}

/// The mean similarity of the `count` lines after the first; 0 once it cannot reach the threshold.
double middle_similarity(const Lines& content, size_t start, const Lines& anchor, size_t count) {
  const auto lines = static_cast<double>(count);
  double sum = 0;
  for (size_t j = 1; j <= count; ++j) {
    sum += line_similarity(content.trimmed[start + j], anchor.trimmed[j]);
    // Lines still to come count as perfect. If the first two of four lines score 0.2 and 0.3, (0.5
    // + 2) / 4 = 0.625 is below 0.65 and the block is given up. A result above 0 has therefore met
    // the threshold.
    if ((sum + static_cast<double>(count - j)) / lines < block_similarity_threshold) return 0;
  }
  return sum / lines;
}

Views block_anchor(const Lines& content, const Lines& anchor) {
  const size_t count = anchor.size_without_final_empty();
  if (count < 3) return {};
  // A block may be longer or shorter than the anchor by a quarter of its lines, and by at least
  // one: an anchor of 10 lines allows 8 to 12.
  const size_t slack = std::max<size_t>(1, count / 4);

  Views best;
  double best_similarity = 0;
  for (size_t start = 0; start < content.size(); ++start) {
    if (content.trimmed[start] != anchor.trimmed.front()) continue;
    const size_t longest = std::min(count + slack, content.size() - start);
    // Starting at 3 leaves at least one middle line, so middle_similarity never divides by 0.
    size_t length = 3;
    while (length <= longest && content.trimmed[start + length - 1] != anchor.trimmed[count - 1]) ++length;
    if (length > longest || length + slack < count) continue;
    const double similarity = middle_similarity(content, start, anchor, std::min(count, length) - 2);
    if (similarity <= best_similarity) continue;
    best_similarity = similarity;
    best = {content.run(start, length)};
  }
  return best;
}

struct Strategy {
  std::string_view name;
  Views (*candidates)(const Lines& content, const Lines& anchor);
};

constexpr std::array<Strategy, 5> strategies{{
    {"exact", exact},
    {"line-trimmed", line_trimmed},
    {"whitespace-normalized", whitespace_normalized},
    {"indentation-flexible", indentation_flexible},
    {"block-anchor", block_anchor},
}};

bool disproportionate(std::string_view match, size_t anchor_chars) {
  // An anchor of 50 characters may match up to 250, one of 200 up to 600.
  return char_count(match) > std::max(3 * anchor_chars, anchor_chars + 200);
}

bool occurs_once(std::string_view content, std::string_view part) {
  // part must occur in content, as the candidates do. The second search starts one byte after the
  // first hit, so overlapping repeats count too.
  return content.find(part, content.find(part) + 1) == std::string_view::npos;
}

}  // namespace

std::optional<AnchorMatch> locate_anchor(std::string_view content, std::string_view anchor, bool allow_repeats) {
  if (anchor.empty()) return std::nullopt;
  const Lines content_lines(content);
  const Lines anchor_lines(anchor);
  const size_t anchor_chars = char_count(anchor);
  std::unordered_set<std::string_view> tried;
  for (const Strategy& strategy : strategies) {
    for (const std::string_view candidate : strategy.candidates(content_lines, anchor_lines)) {
      // The set compares views by their text, so equal passages at different places are judged
      // once.
      if (candidate.empty() || !tried.insert(candidate).second || disproportionate(candidate, anchor_chars)) continue;
      if (allow_repeats || occurs_once(content, candidate)) return AnchorMatch{candidate, strategy.name};
    }
  }
  return std::nullopt;
}

}  // namespace qorvane::tools
