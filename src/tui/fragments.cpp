/*
 * Lays out styled text one character at a time. Wrapping, slicing and highlighting break the
 * fragments into glyphs that remember their source fragment, choose by column, and put the pieces
 * back together with their styles; `merged` then joins what was split needlessly. `fit` and `crop`
 * walk the text directly, as they only need a running width. Widths are added up per character,
 * not per grapheme.
 */
#include "tui/fragments.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qorvane::tui::fragments {
namespace {

/// One character of a fragment.
struct Glyph {
  // An index into the list the glyph was made from. `assemble` looks the style up there, so it
  // must be given that same list.
  size_t fragment;
  std::string text;
  int width;
};

std::vector<Glyph> glyphs(const Fragments& fragments, bool keep_line_ends = true) {
  std::vector<Glyph> out;
  for (size_t index = 0; index < fragments.size(); ++index) {
    const std::string_view text = fragments[index].text;
    for (size_t at = 0; at < text.size();) {
      const size_t start = at;
      const char32_t c = next_char(text, at);
      // Dropped without a substitute: "a\nb" becomes two glyphs that touch.
      if (c == '\n' && !keep_line_ends) continue;
      out.push_back({index, std::string(text.substr(start, at - start)), c == '\n' ? 0 : char_cells(c)});
    }
  }
  return out;
}

Fragments assemble(const Fragments& source, const std::vector<Glyph>& row, const Fragments& prefix = {}) {
  Fragments out = prefix;
  for (const Glyph& glyph : row) out.push_back({glyph.text, source[glyph.fragment].style});
  return merged(std::move(out));
}

// A row may end after any two-cell character, so text written without blanks still wraps, and
// after these ASCII marks, which stay at the end of their row: "src/" and then "tui".
bool breaks_after(const Glyph& glyph) {
  return glyph.width == 2 ||
         (glyph.text.size() == 1 && std::string_view(" /-,;)]}|").find(glyph.text[0]) != std::string_view::npos);
}

bool is_blank(const Glyph& glyph) { return glyph.text == " "; }

int width_of(const std::vector<Glyph>& row) {
  int total = 0;
  for (const Glyph& glyph : row) total += glyph.width;
  return total;
}

}  // namespace

int char_cells(char32_t c) { return std::max(cell_width(c), 0); }

int cells(std::string_view text) {
  int total = 0;
  for (size_t at = 0; at < text.size();) total += char_cells(next_char(text, at));
  return total;
}

int cells(const Fragments& fragments) {
  int total = 0;
  for (const Fragment& fragment : fragments) total += cells(fragment.text);
  return total;
}

std::string plain(const Fragments& fragments) {
  std::string text;
  for (const Fragment& fragment : fragments) text += fragment.text;
  return text;
}

Fragments merged(Fragments fragments) {
  Fragments out;
  for (Fragment& fragment : fragments) {
    // Skipping empty fragments before comparing styles lets equal neighbours on both sides of one
    // join up.
    if (fragment.text.empty()) continue;
    if (!out.empty() && out.back().style == fragment.style) {
      out.back().text += fragment.text;
    } else {
      out.push_back(std::move(fragment));
    }
  }
  return out;
}

std::string with_style(std::string_view base, std::string_view top) {
  if (base.empty()) return std::string(top);
  if (top.empty()) return std::string(base);
  // The later class wins, so `top` has to come last.
  return fmt::format("{} {}", base, top);
}

Fragments styled(Fragments fragments, std::string_view top) {
  for (Fragment& fragment : fragments) fragment.style = with_style(fragment.style, top);
  return fragments;
}

void append(Fragments& to, const Fragments& more) { to.insert(to.end(), more.begin(), more.end()); }

std::string crop(std::string_view text, int width) {
  std::string line = collapse_spaces(text);
  if (cells(line) <= width) return line;
  std::string out;
  int used = 0;
  for (size_t at = 0; at < line.size();) {
    const size_t start = at;
    const int width_here = char_cells(next_char(line, at));
    // One cell is held back for the "…": "abcdef" at width 5 becomes "abcd…". A two-cell character
    // that would need that cell is left out.
    if (used + width_here > width - 1) break;
    used += width_here;
    out.append(line, start, at - start);
  }
  return out + "…";
}

// Glyphs gather in `row` until one no longer fits. The row is then cut after its last break, and
// what followed the break is carried into the next row. "hello world" at width 8 fills up as
// "hello wo"; the "r" does not fit, so "hello" goes out and "wo" starts the next row.
std::vector<Fragments> wrap(const Fragments& fragments, int width, const Fragments& first, const Fragments& rest,
                            bool hard) {
  width = std::max(width, 4);
  const int first_width = cells(first);
  const int rest_width = cells(rest);
  std::vector<Fragments> rows;
  std::vector<Glyph> row;
  int row_width = 0;
  // The index in `row` of the last glyph that a break may follow. It has to be found again
  // whenever the row is replaced.
  std::optional<size_t> last_break;
  const auto emit = [&](const std::vector<Glyph>& done) {
    rows.push_back(assemble(fragments, done, rows.empty() ? first : rest));
  };
  for (Glyph& glyph : glyphs(fragments, false)) {
    // The prefix takes its cells out of the width, and which prefix applies depends on whether a
    // row has gone out yet.
    const int room = width - (rows.empty() ? first_width : rest_width);
    // A row takes at least one glyph even when the prefix leaves no room, so the loop always gets
    // on.
    if (!row.empty() && row_width + glyph.width > room) {
      std::vector<Glyph> carried;
      // With no break, or with the break at the very end, nothing is carried and the row goes out
      // whole.
      if (!hard && last_break && *last_break + 1 < row.size()) {
        carried.assign(row.begin() + static_cast<ptrdiff_t>(*last_break) + 1, row.end());
        row.resize(*last_break + 1);
      }
      if (!hard) {
        while (!row.empty() && is_blank(row.back())) row.pop_back();
        while (!carried.empty() && is_blank(carried.front())) carried.erase(carried.begin());
      }
      emit(row);
      row = std::move(carried);
      row_width = width_of(row);
      last_break.reset();
      // The carried glyphs have new indexes, and may hold a break of their own, such as a comma.
      for (size_t index = 0; index < row.size(); ++index)
        if (breaks_after(row[index])) last_break = index;
    }
    // Blanks at a wrap vanish, while those that open the first row stay as indentation.
    if (!hard && row.empty() && !rows.empty() && is_blank(glyph)) continue;
    row_width += glyph.width;
    row.push_back(std::move(glyph));
    if (breaks_after(row.back())) last_break = row.size() - 1;
  }
  // Also runs for empty input, which gives one row with just the `first` prefix.
  emit(row);
  return rows;
}

std::vector<Fragments> wrap_cells(const Fragments& fragments, int width) {
  width = std::max(width, 1);
  std::vector<Fragments> rows;
  std::vector<Glyph> row;
  int row_width = 0;
  for (Glyph& glyph : glyphs(fragments)) {
    // A glyph of no width never starts a new row, so a combining mark stays with its base at the
    // edge. A line end closes the row and is not kept; "a\n" therefore gives "a" and an empty row.
    if (glyph.text == "\n" || (glyph.width > 0 && !row.empty() && row_width + glyph.width > width)) {
      rows.push_back(assemble(fragments, row));
      row.clear();
      row_width = 0;
      if (glyph.text == "\n") continue;
    }
    row_width += glyph.width;
    row.push_back(std::move(glyph));
  }
  rows.push_back(assemble(fragments, row));
  return rows;
}

Fragments fit(const Fragments& fragments, int width, std::string_view fill) {
  Fragments out;
  int used = 0;
  for (const Fragment& fragment : fragments) {
    std::string taken;
    for (size_t at = 0; at < fragment.text.size();) {
      const size_t start = at;
      const int width_here = char_cells(next_char(fragment.text, at));
      // Leaves only this fragment. A narrower character of the next one may still take a cell that
      // was too small for a wide one.
      if (used + width_here > width) break;
      used += width_here;
      taken.append(fragment.text, start, at - start);
    }
    out.push_back({std::move(taken), fragment.style});
    if (used >= width) break;
  }
  if (used < width) out.push_back({std::string(static_cast<size_t>(width - used), ' '), std::string(fill)});
  return merged(std::move(out));
}

std::string slice_cells(std::string_view text, int start, int end) {
  return plain(slice({{std::string(text), ""}}, start, end));
}

// The first column alone decides. A two-cell character that starts at `end - 1` is kept whole,
// making the result a cell wider than the range; one that starts before `start` is dropped.
Fragments slice(const Fragments& fragments, int start, int end) {
  Fragments out;
  int column = 0;
  for (const Glyph& glyph : glyphs(fragments)) {
    if (column >= start && column < end) out.push_back({glyph.text, fragments[glyph.fragment].style});
    column += glyph.width;
  }
  return merged(std::move(out));
}

Fragments highlight(const Fragments& fragments, int start, int end, std::string_view style) {
  Fragments out;
  int column = 0;
  for (const Glyph& glyph : glyphs(fragments)) {
    const std::string& own = fragments[glyph.fragment].style;
    out.push_back({glyph.text, column >= start && column < end ? with_style(own, style) : own});
    column += glyph.width;
  }
  return merged(std::move(out));
}

Fragments spread(const Fragments& left, const Fragments& right, int width) {
  const int right_width = cells(right);
  if (right_width > width) return fit(left, width);
  // "abcdef" and "12" at width 6 give "abcd12". A shorter left side is padded, which pushes
  // `right` to the edge.
  Fragments out = fit(left, width - right_width);
  append(out, right);
  return merged(std::move(out));
}

}  // namespace qorvane::tui::fragments
