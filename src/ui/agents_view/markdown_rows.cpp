/*
 * Turns a Markdown string into styled rows for a terminal column of a given width. markdown_rows
 * splits the text into lines, decides line by line which kind of block starts there, and hands it
 * to a Builder, which collects the rows. Running text goes through inline_markdown, which cuts it
 * into styled fragments before wrapping. The Builder chooses the leading fragments by whether it
 * already holds rows, so blocks have to be added in document order.
 */
#include "base/regex.hpp"
#include "base/text.hpp"
#include "ui/agents_view/transcript.hpp"

namespace qorvane::ui::agents_view {
namespace {

// The pattern and the kind have to agree: add_token strips a fixed number of marker characters for
// each kind and relies on the pattern having matched them.
struct InlineForm {
  Regex pattern;
  enum Kind { code, bold, italic, strike, link } kind;
};

// The patterns are compiled once, on the first call. Their order breaks ties, since
// inline_markdown replaces a match only by one that starts strictly earlier.
const std::vector<InlineForm>& inline_forms() {
  static const std::vector<InlineForm> forms = {
      {Regex(R"(`[^`]+`)"), InlineForm::code},
      {Regex(R"(\*\*[^*]+\*\*|__[^_]+__)"), InlineForm::bold},
      {Regex(R"((?<![*\w])\*[^*\s][^*]*\*(?![*\w]))"), InlineForm::italic},
      {Regex(R"(~~[^~]+~~)"), InlineForm::strike},
      {Regex(R"(\[([^\]]+)\]\(([^)]+)\))"), InlineForm::link},
  };
  return forms;
}

// Strips the markers by length: "**ab**" has 6 characters, so substr(2, 2) leaves "ab". The
// lengths cannot underflow, because each pattern demands at least one character between its
// markers. Code and links use their own style alone, while the other kinds are combined with the
// base style.
void add_token(Fragments& out, const InlineForm& form, const Regex::Match& match, std::string_view base) {
  const std::string_view token = match.view();
  switch (form.kind) {
    case InlineForm::code:
      out.push_back({std::string(token.substr(1, token.size() - 2)), "class:md.code"});
      break;
    case InlineForm::bold:
      out.push_back({std::string(token.substr(2, token.size() - 4)), with_style(base, "class:md.bold")});
      break;
    case InlineForm::italic:
      out.push_back({std::string(token.substr(1, token.size() - 2)), with_style(base, "class:md.italic")});
      break;
    case InlineForm::strike:
      out.push_back({std::string(token.substr(2, token.size() - 4)), with_style(base, "class:md.strike")});
      break;
    case InlineForm::link: {
      const std::string label = match.str(1);
      out.push_back({label, "class:md.link"});
      // The target is shown after the label unless both are the same text, so a bare address used
      // as its own label is not printed twice.
      if (trim(match.view(2)) != trim(label)) out.push_back({" " + match.str(2), "class:muted"});
      break;
    }
  }
}

bool is_blank_line(std::string_view line) { return trim_view(line).empty(); }

// Two spaces make one level, rounded down: 5 spaces give 2. The cap of 3 keeps the result a valid
// index into the four bullet marks in markdown_rows.
int depth_of(std::string_view indent) { return std::min(static_cast<int>(indent.size()) / 2, 3); }

struct Builder {
  int width;
  Fragments first;
  Fragments rest;
  std::string base;
  Rows rows;

  // The first lead belongs to the very first row of the whole text, whichever block produces it.
  // Ask again after adding rows, because the answer changes with the first push.
  const Fragments& gutter() const { return rows.empty() ? first : rest; }

  void add_wrapped(const Fragments& text, const Fragments& lead, const Fragments& more, bool hard = false,
                   std::string_view fill = "") {
    for (Fragments& row : wrap(text, width, lead, more, hard)) {
      Row made = plain_row(std::move(row));
      made.fill = fill;
      rows.push_back(std::move(made));
    }
  }

  Fragments with(const Fragments& lead, Fragments tail) const {
    Fragments out = lead;
    append(out, tail);
    return out;
  }

  void code_block(const std::string& language, const Strings& body) {
    const Fragments pad = {{" ", "class:md.codeblock"}};
    if (!language.empty()) {
      // Two cells are kept back besides the gutter, one of them for the pad in front of the label.
      const int room = width - cells(rest) - 2;
      Row label = plain_row(merged(with(
          gutter(), {{" ", "class:md.codeblock"}, {crop(language, room), "class:md.codeblock class:md.codelang"}})));
      label.fill = "class:md.codeblock";
      rows.push_back(std::move(label));
    }
    // An empty block still gets one blank row, so it stays visible. gutter() is evaluated per
    // line, which puts the first lead on the label if there is one and otherwise on the first code
    // line.
    for (const std::string& line : body.empty() ? Strings{""} : body)
      add_wrapped({{line, "class:md.codeblock"}}, with(gutter(), pad), with(rest, pad), true, "class:md.codeblock");
  }

  void table(const std::vector<Strings>& source) {
    size_t columns = 0;
    for (const Strings& row : source) columns = std::max(columns, row.size());
    std::vector<Strings> grid = source;
    // Short rows are padded with empty cells, so the loops below can index every row up to the
    // same column count.
    for (Strings& row : grid) row.resize(columns);
    std::vector<int> widths(columns, 0);
    for (const Strings& row : grid)
      for (size_t column = 0; column < columns; ++column)
        widths[column] = std::max(widths[column], cells(plain(inline_markdown(row[column]))));
    // Each column is charged 3 cells for a separator. With a gutter of 2 and columns of 5 and 7
    // cells the total is 2 + 8 + 10 = 20, so a width of 19 selects the unaligned, wrapped layout.
    int total = cells(rest);
    for (const int column : widths) total += column + 3;
    if (total > width) {
      for (size_t index = 0; index < grid.size(); ++index) {
        Fragments line;
        for (size_t column = 0; column < columns; ++column) {
          if (column > 0) line.push_back({" · ", "class:separator"});
          append(line, index == 0 ? inline_markdown(grid[index][column], "class:md.th")
                                  : Fragments{{grid[index][column], ""}});
        }
        add_wrapped(line, gutter(), rest);
      }
      return;
    }
    for (size_t index = 0; index < grid.size(); ++index) {
      Fragments line = gutter();
      for (size_t column = 0; column < columns; ++column) {
        if (column > 0) line.push_back({" │ ", "class:separator"});
        Fragments cell = inline_markdown(grid[index][column], index == 0 ? "class:md.th" : "");
        const int pad = widths[column] - cells(cell);
        append(line, cell);
        line.push_back({std::string(static_cast<size_t>(std::max(pad, 0)), ' '), ""});
      }
      rows.push_back(plain_row(merged(std::move(line))));
      if (index == 0) {
        Strings rules;
        // The joint "─┼─" is as wide as the " │ " between cells, so the crossings line up with the
        // bars. The header row is already stored, hence the plain use of rest.
        for (const int column : widths) rules.push_back(repeat("─", static_cast<size_t>(column)));
        rows.push_back(plain_row(merged(with(rest, {{join(rules, "─┼─"), "class:separator"}}))));
      }
    }
  }
};

Strings table_cells(std::string_view line) {
  std::string_view text = trim_view(line);
  // Dropping the outer bars first keeps split from yielding an empty cell at either end: "| a | b
  // |" becomes "a" and "b".
  if (text.starts_with('|')) text.remove_prefix(1);
  if (text.ends_with('|')) text.remove_suffix(1);
  Strings cells_found;
  for (const std::string& cell : split(text, "|")) cells_found.push_back(trim(cell));
  return cells_found;
}

}  // namespace

// Takes the earliest match of any form, emits the plain text before it, then the token, and goes
// on behind it. For "a **b** c" that gives "a ", "b" and " c". A token's content is not searched
// again, so forms do not nest. The loop ends because a match is at least as long as its markers.
Fragments inline_markdown(std::string_view text, std::string_view base) {
  Fragments out;
  size_t at = 0;
  while (at < text.size()) {
    const InlineForm* best = nullptr;
    std::optional<Regex::Match> found;
    for (const InlineForm& form : inline_forms()) {
      auto match = form.pattern.search(text, at);
      if (match && (!found || match->start() < found->start())) {
        found = std::move(match);
        best = &form;
      }
    }
    if (!found) break;
    out.push_back({std::string(text.substr(at, found->start() - at)), std::string(base)});
    add_token(out, *best, *found, base);
    at = found->end();
  }
  out.push_back({std::string(text.substr(at)), std::string(base)});
  return merged(std::move(out));
}

Rows markdown_rows(std::string_view text, int width, const Fragments& first, const Fragments& rest,
                   std::string_view base) {
  static const Regex separator(R"(^\s*\|?(\s*:?-{2,}:?\s*\|)*\s*:?-{2,}:?\s*\|?\s*$)");
  static const Regex heading(R"(^(#{1,6})\s+(.+)$)");
  static const Regex rule(R"(^([-*_]\s*){3,}$)");
  static const Regex list_item(R"(^(\s*)([-+*]|\d+[.)])\s+(.*)$)");
  // Line ends and tabs are normalised before splitting, so later code deals with "\n" and spaces
  // alone; a tab counts as 4 spaces, or two list levels.
  std::string source = replace_all(replace_all(std::string(text), "\r\n", "\n"), "\t", "    ");
  Strings lines = split(source, "\n");
  while (!lines.empty() && is_blank_line(lines.front())) lines.erase(lines.begin());
  while (!lines.empty() && is_blank_line(lines.back())) lines.pop_back();

  Builder out{width, first, rest, std::string(base), {}};
  bool pending_blank = false;
  for (size_t index = 0; index < lines.size(); ++index) {
    const std::string& line = lines[index];
    const std::string trimmed = trim(line);
    if (trimmed.empty()) {
      // A blank row is merely noted here and added when more content follows, so a run of blank
      // lines shrinks to one row.
      pending_blank = !out.rows.empty();
      continue;
    }
    if (pending_blank) out.rows.push_back(plain_row(rest));
    pending_blank = false;
    if (trimmed.starts_with("```")) {
      Strings body;
      // Leaves index on the closing fence, which the outer loop then steps over. Without a closing
      // fence the block takes all remaining lines.
      for (++index; index < lines.size() && !trim(lines[index]).starts_with("```"); ++index)
        body.push_back(lines[index]);
      out.code_block(trim(trimmed.substr(3)), body);
      continue;
    }
    // A leading bar alone does not make a table; the next line must be a separator row such as
    // "|---|:--:|".
    if (trimmed.starts_with('|') && index + 1 < lines.size() && separator.test(lines[index + 1])) {
      std::vector<Strings> table{table_cells(line)};
      for (index += 2; index < lines.size() && trim(lines[index]).starts_with('|'); ++index)
        table.push_back(table_cells(lines[index]));
      --index;
      out.table(table);
      continue;
    }
    if (const auto match = heading.match(trimmed)) {
      const size_t level = match->view(1).size();
      const char* style = level == 1 ? "class:md.h1" : level == 2 ? "class:md.h2" : "class:md.h3";
      out.add_wrapped(inline_markdown(trim(match->view(2)), style), out.gutter(), rest);
    } else if (rule.test(trimmed)) {
      const int length = std::max(4, std::min(40, width - cells(rest)));
      out.rows.push_back(
          plain_row(merged(out.with(out.gutter(), {{repeat("─", static_cast<size_t>(length)), "class:separator"}}))));
    } else if (trimmed.starts_with('>')) {
      std::string_view rest_text = trimmed;
      while (!rest_text.empty() && (rest_text.front() == '>' || rest_text.front() == ' ')) rest_text.remove_prefix(1);
      const Fragments bar = {{"▎ ", "class:md.quotebar"}};
      out.add_wrapped(inline_markdown(rest_text, "class:md.quote"), out.with(out.gutter(), bar), out.with(rest, bar));
    } else if (const auto item = list_item.match(line)) {
      // Matched on the untrimmed line, since the leading spaces carry the depth: 4 spaces give
      // depth 2 and the mark "▪".
      const int depth = depth_of(item->view(1));
      static const std::array<const char*, 4> marks = {"•", "◦", "▪", "▫"};
      const bool is_bullet =
          item->view(2).size() == 1 && std::string_view("-+*").find(item->view(2)[0]) != std::string_view::npos;
      const std::string marker = is_bullet ? std::string(marks[static_cast<size_t>(depth)]) : item->str(2);
      const std::string indent(static_cast<size_t>(2 * depth), ' ');
      Fragments lead = out.gutter();
      lead.push_back({indent, ""});
      lead.push_back({marker + " ", "class:md.list"});
      Fragments more = rest;
      // Continuation rows are indented by the marker and its space, so wrapped text lines up:
      // "10." takes 3 + 1 = 4 cells.
      more.push_back({indent + std::string(static_cast<size_t>(cells(marker) + 1), ' '), ""});
      out.add_wrapped(inline_markdown(item->view(3), base), merged(lead), merged(more));
    } else {
      out.add_wrapped(inline_markdown(trim_right(line), base), out.gutter(), rest);
    }
  }
  // rows is a member of a local object, which a plain return would copy, so the move is explicit.
  return std::move(out.rows);
}

}  // namespace qorvane::ui::agents_view
