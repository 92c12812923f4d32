/*
 * Cuts, wraps and folds plain text by terminal cells, and compares strings for short path names
 * and loose matching. The cropping functions return text that already fits unchanged; otherwise
 * they keep whole glyphs from its ends and give the mark for the cut its share of the width. No
 * state is kept between calls.
 */
#include "tui/fit.hpp"

#include "base/lists.hpp"
#include "base/utf8.hpp"
#include "tui/line.hpp"

namespace qorvane::tui {
namespace {

bool is_control(char32_t c) { return (c < 0x20 && c != '\n' && c != '\t') || (c >= 0x7F && c <= 0x9F); }

std::string trailing_segments(const Strings& segments, size_t count) { return join(last_items(segments, count), "/"); }

}  // namespace

std::string sanitize(std::string_view text) {
  // Printable ASCII is copied as it is. Escape counts as a control character, and a byte from 0x80
  // may be broken UTF-8, so both take the slow path.
  if (std::ranges::none_of(text, [](unsigned char c) { return c >= 0x80 || is_control(c); })) return std::string(text);
  // Sequences go before the single control characters: dropping only the Escape of "\x1b[31m"
  // would leave "[31m" as text.
  const std::string stripped = strip_ansi(decode_lossy(text));
  std::string clean;
  for (size_t at = 0; at < stripped.size();) {
    const char32_t c = next_char(stripped, at);
    if (!is_control(c)) append_utf8(clean, c);
  }
  return clean;
}

std::string_view last_cells(std::string_view text, int cells) {
  size_t start = text.size();
  while (start > 0) {
    const size_t previous = previous_grapheme(text, start);
    cells -= cell_width(text.substr(previous, start - previous));
    // A two-cell glyph with one cell left ends the walk, so the result may be a cell short.
    if (cells < 0) break;
    start = previous;
  }
  return text.substr(start);
}

std::string crop_cells(std::string_view text, int width, Crop where) {
  if (width <= 0) return "";
  if (cell_width(text) <= width) return std::string(text);
  // The "…" takes one cell: at width 10, `middle` keeps 4 cells of the head and 5 of the tail,
  // `end` keeps 9 and none.
  const int head = where == Crop::middle ? (width - 1) / 2 : width - 1;
  return first_cells(text, head).append("…").append(last_cells(text, width - 1 - head));
}

std::string truncate_display(std::string_view text, int width, std::string_view suffix) {
  width = std::max(width, 0);
  if (cell_width(text) <= width) return std::string(text);
  const int room = width - cell_width(suffix);
  return room < 0 ? "" : first_cells(text, room).append(suffix);
}

Strings wrap_text(std::string_view text, int width) {
  Strings rows;
  for (std::string& line : split_lines(text)) {
    for (const Line& row : wrap_line({{{}, std::move(line)}}, width)) rows.push_back(line_text(row));
  }
  return rows;
}

Strings non_blank_lines(std::string_view text) {
  Strings lines = split_lines(text);
  std::erase_if(lines, [](const std::string& line) { return is_blank(line); });
  return lines;
}

Strings fold_lines(std::string_view text, int limit) {
  Strings lines = non_blank_lines(text);
  fold_middle(lines, limit, [](size_t hidden) { return fmt::format("… {} more lines", hidden); });
  return lines;
}

Strings shortest_unique(const Strings& paths) {
  std::vector<Strings> segments;
  for (const std::string& path : paths) segments.push_back(split(replace_all(trim_right(path, "/"), "\\", "/"), "/"));
  Strings names;
  for (const Strings& own : segments) {
    const auto is_unique = [&](size_t count) {
      const std::string tail = trailing_segments(own, count);
      return std::ranges::none_of(
          segments, [&](const Strings& other) { return &other != &own && trailing_segments(other, count) == tail; });
    };
    size_t count = 1;
    while (count <= own.size() && !is_unique(count)) ++count;
    // Identical paths never become unique, and then get their last segment alone.
    names.push_back(trailing_segments(own, count > own.size() ? 1 : count));
  }
  return names;
}

bool fuzzy_match(std::string_view text, std::string_view pattern) {
  size_t position = 0;
  for (size_t at = 0; at < pattern.size();) {
    const size_t start = at;
    next_char(pattern, at);
    position = text.find(pattern.substr(start, at - start), position);
    if (position == text.npos) return false;
    // Moving past the match makes a doubled character in the pattern need two in the text.
    position += at - start;
  }
  return true;
}

}  // namespace qorvane::tui
