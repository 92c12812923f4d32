#include "ui/diff_lines.hpp"

#include "base/regex.hpp"

namespace qorvane::ui {
namespace {

/// One file's side of a hunk.
struct Side {
  int64_t number = 0;
  int64_t remaining = 0;

  int64_t advance() {
    --remaining;
    return number++;
  }
};

}  // namespace

std::vector<DiffLine> classify_diff(std::string_view diff) {
  using enum DiffLine::Kind;
  static const Regex ranges(R"(@@ -(\d{1,15})(?:,(\d{1,15}))? \+(\d{1,15})(?:,(\d{1,15}))? @@)");
  const auto texts = line_views(diff);
  std::vector<DiffLine> lines;
  Side before;
  Side after;
  bool in_hunk = false;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string_view text = texts[i];
    // The counts are trusted only to tell the next file's headers from a pair of changed lines.
    const bool next_file = before.remaining <= 0 && after.remaining <= 0 && text.starts_with("--- ") &&
                           i + 1 < texts.size() && texts[i + 1].starts_with("+++ ");
    if (next_file || text.starts_with("diff ")) in_hunk = false;

    DiffLine& line = lines.emplace_back(DiffLine{.text = text, .in_hunk = in_hunk});
    if (text.starts_with("@@")) {
      line.kind = hunk_header;
      in_hunk = true;
      if (const auto match = ranges.match(text)) {
        const auto group = [&](size_t index) { return parse_int(match->view(index)).value_or(1); };
        before = {group(1), group(2)};
        after = {group(3), group(4)};
      }
    } else if (!in_hunk && (starts_with_any(text, {"+++", "---"}) || !starts_with_any(text, {"+", "-", " "}))) {
      line.kind = header;
    } else if (text.starts_with('+')) {
      line.kind = added;
      line.number = after.advance();
    } else if (text.starts_with('-')) {
      line.kind = deleted;
      line.number = before.advance();
    } else {
      line.kind = context;
      line.number = after.number;
      // "\ No newline at end of file" is a line of neither file.
      if (text.starts_with('\\')) continue;
      before.advance();
      after.advance();
    }
  }
  return lines;
}

}  // namespace qorvane::ui
