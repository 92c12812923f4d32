#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "tui/text.hpp"

namespace qorvane::tui {

struct Column {
  std::string header;  ///< markup
  std::string style;
  Justify justify = Justify::left;
  int width = 0;  ///< 0: as wide as its content
  int min_width = 0;
  int max_width = 0;
  bool no_wrap = false;  ///< gives way last, and is cut with an ellipsis instead of wrapped
};

struct TableOptions {
  std::string title;  ///< markup
  bool show_header = true;
  std::string header_style = "bold";
  bool header_rule = false;  ///< a line below the header
  int gap = 2;               ///< blanks between columns
  int indent = 0;
};

/// A borderless table. Where it is too wide, the widest columns wrap.
///   Table table({{.header = "Name", .style = "accent"}, {.header = "Size", .justify = Justify::right}});
///   table.add_row({escape(name), "12"});
class Table : public Renderable {
 public:
  explicit Table(std::vector<Column> columns = {}, TableOptions options = {});

  Table& add_column(Column column);
  /// Cells of markup. Missing cells are empty; extra ones add columns.
  Table& add_row(const Strings& cells, std::string_view style = "");
  Table& add_text_row(std::vector<Text> cells);
  size_t row_count() const { return rows_.size(); }

  Lines render(const RenderContext& context) const override;

 private:
  std::vector<Column> columns_;
  TableOptions options_;
  std::vector<std::vector<Text>> rows_;
};

}  // namespace qorvane::tui
