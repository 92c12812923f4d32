/*
 * Lays out rows of styled cells as terminal lines. Cells are first resolved to unwrapped lines,
 * from which the natural column widths and longest words are measured; the layout then narrows the
 * widths to the space at hand, and only after that are the cells wrapped or cut. The header is an
 * ordinary first row, so it counts in the measuring too. The helpers index rows by column, which
 * relies on render giving each row one cell per column.
 */
#include "tui/table.hpp"

#include "base/utf8.hpp"

namespace qorvane::tui {
namespace {

using Row = std::vector<Lines>;

/// A column that wraps is not narrowed below this while another can still give way.
constexpr int comfortable_width = 8;
/// Prose cannot be read in a column narrower than this.
constexpr int prose_width = 14;

// The widest line of a column sets its width, starting from its minimum. The maximum is applied
// afterwards and so wins over a larger minimum, and a fixed width overrides both.
std::vector<int> natural_widths(const std::vector<Column>& columns, const std::vector<Row>& rows) {
  std::vector<int> widths;
  for (size_t i = 0; i < columns.size(); ++i) {
    int width = std::max(columns[i].min_width, 1);
    for (const Row& row : rows) {
      for (const Line& line : row[i]) width = std::max(width, line_width(line));
    }
    if (columns[i].max_width > 0) width = std::min(width, columns[i].max_width);
    widths.push_back(columns[i].width > 0 ? columns[i].width : width);
  }
  return widths;
}

/// Narrows the widest columns until all fit in `room`, none below `floor(its index)`.
void narrow(std::vector<int>& widths, int room, const std::function<int(size_t)>& floor) {
  for (int& width : widths) width = std::min(width, std::max(room, 1));
  // Takes one cell at a time from the widest column, the first on a tie. Widths 10, 30, 20 in a
  // room of 40 have an excess of 20: ten steps bring 30 down to 20, ten more bring both to 15. The
  // widths stay too wide when all columns have reached their floor.
  for (int excess = std::accumulate(widths.begin(), widths.end(), 0) - room; excess > 0; --excess) {
    int* widest = nullptr;
    for (size_t i = 0; i < widths.size(); ++i) {
      if (widths[i] > floor(i) && (!widest || widths[i] > *widest)) widest = &widths[i];
    }
    if (!widest) return;
    --*widest;
  }
}

Lines fit_cell(const Lines& cell, const Column& column, int width) {
  Lines fitted;
  for (const Line& line : cell) {
    if (column.no_wrap) {
      fitted.push_back(crop_line(line, width, "…"));
    } else {
      std::ranges::move(wrap_line(line, width), std::back_inserter(fitted));
    }
  }
  return fitted;
}

// Drops the padding at the end of a line. Blanks with a style stay, as a background or underline
// would show on them.
void trim_end(Line& line) {
  while (!line.empty() && line.back().style == Style{} && is_blank(line.back().text)) line.pop_back();
}

std::vector<int> longest_words(const std::vector<Row>& rows, size_t count) {
  std::vector<int> longest(count, 1);
  for (const Row& row : rows) {
    for (size_t i = 0; i < count; ++i) {
      for (const Line& line : row[i]) {
        for (const std::string& word : split_words(line_text(line)))
          longest[i] = std::max(longest[i], cell_width(word));
      }
    }
  }
  return longest;
}

struct Layout {
  const std::vector<Column>& columns;
  const TableOptions& options;
  std::vector<int> widths;  ///< without the last column when that goes below its row
  std::vector<int> longest_word;
  int lower_width = 0;

  // Three or more columns may leave long prose too narrow to read; the last column then moves
  // below its row and the others are fitted again from their natural widths. With natural widths
  // 20, 20, 60, a gap of 2 and a width of 40, the first try gives 12 each. As 12 < 14 and 60 >=
  // 42, the others become 19 and 19, and the prose gets 38.
  void fit(int width) {
    const std::vector<int> natural = widths;
    narrow_to(width);
    if (widths.size() < 3 || columns.back().no_wrap || widths.back() >= prose_width || natural.back() < 3 * prose_width)
      return;
    widths.assign(natural.begin(), natural.end() - 1);
    narrow_to(width);
    lower_width = std::max(width - options.indent - options.gap, 1);
  }

  void narrow_to(int width) {
    const int room = width - options.indent - options.gap * (static_cast<int>(widths.size()) - 1);
    // Narrows in three passes, each run only as far as an excess remains. Here a floor of `room`
    // spares unwrapped and fixed columns; the next pass lets fixed ones give way too, down to
    // their longest word.
    narrow(widths, room, [&](size_t i) {
      const Column& column = columns[i];
      return column.no_wrap || column.width > 0 ? room : std::max(column.min_width, comfortable_width);
    });
    // A column kept whole (a name to be typed) is cut only once the others could give way only by breaking words.
    narrow(widths, room, [&](size_t i) { return columns[i].no_wrap ? room : std::min(widths[i], longest_word[i]); });
    // The last resort breaks words and cuts unwrapped columns. Many columns in a small room may
    // still overflow.
    narrow(widths, room, [](size_t) { return 2; });
  }

  void append_row(Lines& out, const Row& row) const {
    Row cells;
    // Starts at 1 so that a row of empty cells still takes a line.
    size_t height = 1;
    for (size_t i = 0; i < widths.size(); ++i) {
      height = std::max(height, cells.emplace_back(fit_cell(row[i], columns[i], widths[i])).size());
    }
    for (size_t y = 0; y < height; ++y) {
      Line& line = out.emplace_back();
      for (size_t i = 0; i < cells.size(); ++i) {
        line.push_back({{}, std::string(i == 0 ? options.indent : options.gap, ' ')});
        append_line(line, pad_line(y < cells[i].size() ? cells[i][y] : Line{}, widths[i], columns[i].justify));
      }
      trim_end(line);
    }
    // Fewer widths than cells means that `fit` took the last column out.
    if (row.size() == widths.size()) return;
    for (const Line& line : fit_cell(row.back(), columns.back(), lower_width)) {
      if (line.empty()) continue;
      append_line(out.emplace_back(Line{{{}, std::string(options.indent + options.gap, ' ')}}), line);
    }
  }
};

}  // namespace

Table::Table(std::vector<Column> columns, TableOptions options)
    : columns_(std::move(columns)), options_(std::move(options)) {}

Table& Table::add_column(Column column) {
  columns_.push_back(std::move(column));
  return *this;
}

Table& Table::add_row(const Strings& cells, std::string_view style) {
  std::vector<Text> row;
  for (const std::string& cell : cells) row.push_back(Text::from_markup(cell, style));
  return add_text_row(std::move(row));
}

Table& Table::add_text_row(std::vector<Text> cells) {
  // Extra cells get default columns, so no row is ever longer than `columns_`; render relies on
  // this when it indexes by column.
  columns_.resize(std::max(columns_.size(), cells.size()));
  rows_.push_back(std::move(cells));
  return *this;
}

Lines Table::render(const RenderContext& context) const {
  std::vector<Row> rows;
  const bool has_header =
      options_.show_header && std::ranges::any_of(columns_, [](const Column& c) { return !c.header.empty(); });
  if (has_header) {
    Row& header = rows.emplace_back();
    for (const Column& column : columns_) {
      header.push_back(Text::from_markup(column.header, options_.header_style).lines(context.theme));
    }
  }
  for (const auto& cells : rows_) {
    Row& row = rows.emplace_back(columns_.size());
    // Works on a copy because `under` changes the text, and the stored cells must render the same
    // again.
    for (size_t i = 0; i < cells.size(); ++i) row[i] = Text(cells[i]).under(columns_[i].style).lines(context.theme);
  }

  Layout layout{columns_, options_, natural_widths(columns_, rows), longest_words(rows, columns_.size())};
  // Without wrapping the natural widths stand, even beyond the width of the context.
  if (context.wrap) layout.fit(context.width);

  Lines lines = options_.title.empty() ? Lines{} : Text::from_markup(options_.title, "bold").render(context);
  for (const Row& row : rows) {
    layout.append_row(lines, row);
    if (has_header && options_.header_rule && &row == &rows.front()) {
      Row rules;
      // Built from the layout's widths, so the rule has no cell for a column that went below its
      // row.
      for (const int width : layout.widths) rules.push_back(Text(repeat("─", width), "subtle").lines(context.theme));
      layout.append_row(lines, rules);
    }
  }
  return lines;
}

}  // namespace qorvane::tui
