/*
 * Keeps the reader's place in a detail while it is scrolled, folded and searched. Line indices and
 * visible positions are the same numbers until sections fold; after that, position_of turns a line
 * into a position, and visible_lines turns a position back. The visible lines are worked out
 * afresh from the expanded sections at each call, so the methods that change that set then place
 * the scroll and the cursor anew. Matches are stored by line index and so stay valid when sections
 * fold.
 */
#include "ui/browser/detail_pane.hpp"

#include "base/regex.hpp"
#include "tui/fit.hpp"

namespace qorvane::ui {
namespace {

template <class Test>
std::vector<int> lines_where(const UIDetail* detail, Test test) {
  // Without a detail the loop does not start, so callers get an empty list and need no null check.
  std::vector<int> found;
  for (int i = 0; detail && i < std::ssize(detail->lines); ++i) {
    if (test(detail->lines[i])) found.push_back(i);
  }
  return found;
}

bool is_heading(const UILine& line) { return line.style == heading_style; }
bool is_change(const UILine& line) { return line.style == added_style || line.style == deleted_style; }

/// The index of the first anchor after `from`, or of the last one before it, wrapping around.
int neighbour(const std::vector<int>& anchors, int from, bool forward) {
  // With anchors 2, 5 and 9, going forward from 5 gives index 2, and from 9 index 3 % 3 = 0. Going
  // back from 2 gives (0 + 2) % 3 = 2. The anchors must be in rising order and not empty, or the
  // remainder would divide by zero.
  const auto count = std::ssize(anchors);
  const auto bound = forward ? std::ranges::upper_bound(anchors, from) : std::ranges::lower_bound(anchors, from);
  return static_cast<int>((bound - anchors.begin() + (forward ? 0 : count - 1)) % count);
}

}  // namespace

void DetailPane::show(std::shared_ptr<UIDetail> detail) {
  detail_ = std::move(detail);
  scroll = detail_ ? std::max(detail_->start_line, 0) : 0;
  cursor_ = 0;
  section_ = 0;
  // The query and the match number outlast the old detail. If a match was current, its number is
  // only capped and the start line stands; if none was, a hit scrolls to the first match.
  rebuild_matches();
}

std::vector<int> DetailPane::visible_lines() const {
  // Lines before the first heading count as section -1, which is not among the expanded ones, so a
  // folding pane hides them.
  int section = -1;
  return lines_where(detail(), [&](const UILine& line) {
    if (!folding()) return true;
    if (is_heading(line)) ++section;
    return is_heading(line) || detail_->expanded_sections.contains(section);
  });
}

std::vector<int> DetailPane::headings() const { return lines_where(detail(), is_heading); }

int DetailPane::section_of(int line) const {
  const std::vector<int> starts = headings();
  return static_cast<int>(std::ranges::upper_bound(starts, line) - starts.begin()) - 1;
}

int DetailPane::position_of(int line) const {
  const std::vector<int> visible = visible_lines();
  // A hidden line gives the position of the next visible one.
  return static_cast<int>(std::ranges::lower_bound(visible, line) - visible.begin());
}

void DetailPane::move(int delta) {
  const std::vector<int> visible = visible_lines();
  if (visible.empty()) return;
  // The sum is made in 64 bits, so that a huge delta stops at an end instead of overflowing. A
  // folding pane counts from the cursor, because drawing pulls `scroll` back to the last full page
  // while the cursor can go on to the last line.
  scroll =
      static_cast<int>(std::clamp<int64_t>(int64_t{folding() ? cursor_ : scroll} + delta, 0, std::ssize(visible) - 1));
  cursor_ = scroll;
  if (folding()) section_ = std::max(section_of(visible[cursor_]), 0);
}

void DetailPane::jump_anchor(bool forward) {
  const bool by_changes = !folding() && detail_ && detail_->kind == DetailKind::diff;
  const std::vector<int> anchors = by_changes ? lines_where(detail(), is_change) : headings();
  if (anchors.empty()) return;
  if (folding()) {
    const std::vector<int> visible = visible_lines();
    // Headings are always visible, so having anchors means `visible` is not empty. The anchors
    // here are the headings, so the index found is itself the section number.
    go_to_section(neighbour(anchors, visible[std::min<size_t>(cursor_, visible.size() - 1)], forward));
  } else {
    scroll = anchors[neighbour(anchors, scroll, forward)];
  }
}

void DetailPane::go_to_section(int section) {
  const std::vector<int> starts = headings();
  if (starts.empty()) return;
  section_ = std::min(section, static_cast<int>(starts.size()) - 1);
  scroll = cursor_ = position_of(starts[section_]);
}

void DetailPane::toggle_section(int line) {
  if (!collapsible() || !is_heading(detail_->lines[line])) return;
  const int section = section_of(line);
  // erase returns 0 when the section was folded, and only then is it inserted. The set belongs to
  // the shared detail, so the folds are still there when the same detail is shown again.
  if (detail_->expanded_sections.erase(section) == 0) detail_->expanded_sections.insert(section);
  go_to_section(section);
}

void DetailPane::toggle_selected_section() {
  const std::vector<int> starts = headings();
  if (!starts.empty()) toggle_section(starts[std::min<size_t>(section_, starts.size() - 1)]);
}

void DetailPane::toggle_all_sections() {
  if (!collapsible()) return;
  const auto count = std::ssize(headings());
  // Empties the set and compares its former size: with one of three sections open, all three open;
  // with three open, all stay folded.
  const bool unfold = std::ssize(std::exchange(detail_->expanded_sections, {})) != count;
  for (int section = 0; unfold && section < count; ++section) detail_->expanded_sections.insert(section);
  go_to_section(section_);
}

void DetailPane::read_next() {
  if (!collapsible()) return;
  const auto count = std::ssize(headings());
  for (int section = 0; section < count; ++section) {
    // `second` is true only for a section that was not in the set yet, so the loop stops at the
    // first folded one.
    if (detail_->expanded_sections.insert(section).second) return go_to_section(section);
  }
}

void DetailPane::find(std::string query) {
  query_ = std::move(query);
  match_ = -1;
  rebuild_matches();
}

void DetailPane::rebuild_matches() {
  matches_.clear();
  const auto pattern = query_.empty() ? std::nullopt : Regex::compile(Regex::escape(query_), Regex::icase);
  for (int i = 0; detail_ && pattern && i < std::ssize(detail_->lines); ++i) {
    const std::string text = tui::sanitize(detail_->lines[i].text);
    for (const auto& found : pattern->find_all(text)) matches_.push_back({i, found.start(), found.end()});
  }
  if (match_ < 0 && !matches_.empty()) {
    jump_match(1);
  } else {
    match_ = std::min(match_, static_cast<int>(matches_.size()) - 1);
  }
}

void DetailPane::jump_match(int delta) {
  if (matches_.empty()) return;
  const int count = static_cast<int>(matches_.size());
  // Adding `count` keeps the remainder from going negative: of three matches, one step back from 0
  // gives 2. From -1, a step forward gives 0, the first match.
  match_ = (match_ + delta % count + count) % count;

  int position = matches_[match_].line;
  if (folding()) {
    const int section = section_of(position);
    if (section < 0) return;
    section_ = section;
    // The section must be open before position_of is asked, or it would give the place of a later
    // line.
    detail_->expanded_sections.insert(section);
    cursor_ = position = position_of(position);
  }
  // Leaves a third of the pane above the match as context: 7 rows of 23.
  scroll = std::max(position - body_height / 3, 0);
}

}  // namespace qorvane::ui
