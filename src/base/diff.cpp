/*
 * Compares two sequences and reports their common runs, a similarity ratio or a unified diff.
 * Matcher works on 32-bit items: similarity_ratio gives it code points, while matching_blocks
 * first replaces each distinct line by a number. For a diff, changes_between turns the gaps
 * between the matching blocks into changes, and unified_diff groups those into hunks. Positions
 * count from zero and ranges exclude their end; only hunk_range converts to the line numbers of
 * the output.
 */
#include "base/diff.hpp"

#include "base/utf8.hpp"

namespace qorvane {
namespace {

/// Finds the longest common run, then does the same on both sides of it.
class Matcher {
 public:
  // Keeps views only, so both texts must outlive the matcher. runs_ has one spare element because
  // the run that ends at place j is stored at j + 1. With 200 items in b the limit is 200 / 100 +
  // 1 = 3, so an item found four times starts no match.
  Matcher(std::u32string_view a, std::u32string_view b) : a_(a), b_(b), runs_(b.size() + 1) {
    for (size_t j = 0; j < b.size(); ++j) places_[b[j]].push_back(j);
    // In a long sequence, very common items may extend a match but never start one: that bounds the work.
    if (b.size() >= 200)
      std::erase_if(places_, [&](const auto& item) { return item.second.size() > b.size() / 100 + 1; });
  }

  std::vector<MatchingBlock> blocks() {
    std::vector<MatchingBlock> found;
    // A list of open windows replaces recursion, so a long input cannot exhaust the call stack.
    // Blocks are found out of order and sorted at the end; they never overlap or cross, so sorting
    // by the place in a also orders them in b.
    std::vector<Window> open{{0, a_.size(), 0, b_.size()}};
    while (!open.empty()) {
      const Window window = open.back();
      open.pop_back();
      const MatchingBlock block = longest(window);
      if (block.size == 0) continue;
      found.push_back(block);
      open.push_back({window.a_from, block.a, window.b_from, block.b});
      open.push_back({block.a + block.size, window.a_to, block.b + block.size, window.b_to});
    }
    std::ranges::sort(found, {}, &MatchingBlock::a);
    return found;
  }

 private:
  struct Window {
    size_t a_from, a_to, b_from, b_to;
  };
  /// The length of the common run that ended at one place of `b` in one row of the search.
  struct Run {
    size_t row = 0;
    size_t length = 0;
  };

  MatchingBlock longest(const Window& window) {
    MatchingBlock best{window.a_from, window.b_from, 0};
    // Steps past the rows stamped by earlier searches. Their entries in runs_ then never pass for
    // the previous row, and the array need not be cleared for each window.
    row_ += 2;
    for (size_t i = window.a_from; i < window.a_to; ++i, ++row_) {
      const auto entry = places_.find(a_[i]);
      if (entry == places_.end()) continue;
      const auto first = std::ranges::lower_bound(entry->second, window.b_from);
      // Goes through the places from last to first. Writing j + 1 before reading j leaves the
      // previous row's value intact; in rising order it would be overwritten before its use.
      for (auto at = std::ranges::lower_bound(entry->second, window.b_to); at != first;) {
        const size_t j = *--at;
        const size_t length = (runs_[j].row + 1 == row_ ? runs_[j].length : 0) + 1;
        runs_[j + 1] = {row_, length};
        // Of equally long runs, the first in a wins. Among those at the same place in a, this
        // picks the first in b, which the falling order meets last.
        const bool earlier_in_b = length == best.size && best.a + length == i + 1;
        if (length > best.size || earlier_in_b) best = {i + 1 - length, j + 1 - length, length};
      }
    }
    return widened(best, window);
  }

  MatchingBlock widened(MatchingBlock block, const Window& window) const {
    // Takes in the common items that places_ left out. Even an empty block can grow here, when
    // both windows begin with the same item.
    while (block.a > window.a_from && block.b > window.b_from && a_[block.a - 1] == b_[block.b - 1]) {
      block = {block.a - 1, block.b - 1, block.size + 1};
    }
    while (block.a + block.size < window.a_to && block.b + block.size < window.b_to &&
           a_[block.a + block.size] == b_[block.b + block.size]) {
      ++block.size;
    }
    return block;
  }

  std::u32string_view a_;
  std::u32string_view b_;
  std::unordered_map<char32_t, std::vector<size_t>> places_;
  std::vector<Run> runs_;
  size_t row_ = 0;
};

/// Lines `a_from` to `a_to` became lines `b_from` to `b_to`.
struct Change {
  size_t a_from, a_to, b_from, b_to;
};

std::vector<Change> changes_between(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // Equal ends are set aside first, so that a small edit of a repetitive file stays small.
  const auto [a_first, b_first] = std::ranges::mismatch(a, b);
  // The backward comparison stops where the equal beginning ended, so no line is set aside twice.
  // For "x x" against "x x x" the beginning takes two lines, and one added line remains.
  const auto [a_last, b_last] =
      std::mismatch(a.rbegin(), std::reverse_iterator(a_first), b.rbegin(), std::reverse_iterator(b_first));
  const std::vector a_middle(a_first, a_last.base());
  const std::vector b_middle(b_first, b_last.base());
  auto blocks = matching_blocks(a_middle, b_middle);
  // An empty block at the very end makes the loop below also report a change after the last match.
  blocks.push_back({a_middle.size(), b_middle.size(), 0});

  const auto skipped = static_cast<size_t>(a_first - a.begin());
  std::vector<Change> changes;
  size_t i = 0;
  size_t j = 0;
  for (const auto& block : blocks) {
    if (i < block.a || j < block.b) changes.push_back({skipped + i, skipped + block.a, skipped + j, skipped + block.b});
    i = block.a + block.size;
    j = block.b + block.size;
  }
  return changes;
}

std::string hunk_range(size_t from, size_t to) {
  return to - from == 1 ? std::to_string(to) : fmt::format("{},{}", to == from ? from : from + 1, to - from);
}

}  // namespace

std::vector<MatchingBlock> matching_blocks(const std::vector<std::string_view>& a,
                                           const std::vector<std::string_view>& b) {
  std::unordered_map<std::string_view, char32_t> ids;
  const auto numbered = [&](const std::vector<std::string_view>& items) {
    std::u32string out;
    // The size is read before the insertion, so new items are numbered 0, 1, 2 and so on. The map
    // is shared by both sides, which gives equal lines equal numbers.
    for (const auto item : items) out += ids.try_emplace(item, static_cast<char32_t>(ids.size())).first->second;
    return out;
  };
  return Matcher(numbered(a), numbered(b)).blocks();
}

double similarity_ratio(std::string_view a, std::string_view b) {
  // Also covers two empty texts, which would otherwise divide zero by zero. For "abcd" and "bcde"
  // three characters match, giving 2 * 3 / 8 = 0.75.
  if (a == b) return 1;
  const std::u32string first = to_utf32(a);
  const std::u32string second = to_utf32(b);
  size_t matching = 0;
  for (const auto& block : Matcher(first, second).blocks()) matching += block.size;
  return 2.0 * static_cast<double>(matching) / static_cast<double>(first.size() + second.size());
}

std::string unified_diff(std::string_view before, std::string_view after, std::string_view before_name,
                         std::string_view after_name, size_t context) {
  const auto a = line_views(before, true);
  const auto b = line_views(after, true);
  const auto changes = changes_between(a, b);
  if (changes.empty()) return {};

  std::string out = fmt::format("--- {}\n+++ {}\n", before_name, after_name);
  const auto add_lines = [&](char mark, const std::vector<std::string_view>& lines, size_t from, size_t to) {
    for (; from < to; ++from) out.append(1, mark).append(trim_right(lines[from], "\r\n")).append(1, '\n');
  };
  for (auto first = changes.begin(); first != changes.end();) {
    // Changes at most twice the context apart share a hunk, since their context lines would touch
    // or overlap. With a context of 3, six unchanged lines still join two changes.
    auto last = first;
    while (last + 1 != changes.end() && last[1].a_from - last->a_to <= 2 * context) ++last;
    // Shortened at the start of the text. The same lead is valid for b, because the lines before a
    // change are equal on both sides.
    const size_t lead = std::min(context, first->a_from);
    const size_t tail = std::min(context, a.size() - last->a_to);
    out += fmt::format("@@ -{} +{} @@\n", hunk_range(first->a_from - lead, last->a_to + tail),
                       hunk_range(first->b_from - lead, last->b_to + tail));
    size_t shown = first->a_from - lead;
    // Leaves first just behind the group, where the outer loop goes on. Context lines are taken
    // from a, as they are the same in b.
    for (; first != last + 1; ++first) {
      add_lines(' ', a, shown, first->a_from);
      add_lines('-', a, first->a_from, first->a_to);
      add_lines('+', b, first->b_from, first->b_to);
      shown = first->a_to;
    }
    add_lines(' ', a, shown, shown + tail);
  }
  return out;
}

}  // namespace qorvane
