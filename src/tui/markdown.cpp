/*
 * Turns Markdown into styled, laid-out lines. The cmark-gfm parser builds a tree; block nodes are
 * drawn recursively into lines, and the inline nodes inside a paragraph or heading are gathered
 * into one text that is then rendered as a whole. Quotes and lists draw their content at a reduced
 * width and then put their prefix in front, so nesting narrows the text step by step. The general
 * text style is laid beneath at the very end, under the styles that the parts have set.
 */
#include "tui/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include "base/utf8.hpp"
#include "tui/fit.hpp"
#include "tui/markup.hpp"
#include "tui/symbols.hpp"
#include "tui/table.hpp"

namespace qorvane::tui {
namespace {

using Node = cmark_node*;
using Document = std::unique_ptr<cmark_node, decltype(&cmark_node_free)>;

/// What is nested deeper is drawn as bare text, which bounds the recursion.
constexpr int max_depth = 24;

Document parse(std::string_view source) {
  static std::once_flag registered;
  std::call_once(registered, cmark_gfm_core_extensions_ensure_registered);
  // The parser keeps its extensions' special characters in a table that all its instances share.
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  const std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(
      cmark_parser_new(CMARK_OPT_STRIKETHROUGH_DOUBLE_TILDE), cmark_parser_free);
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    cmark_parser_attach_syntax_extension(parser.get(), cmark_find_syntax_extension(name));
  }
  cmark_parser_feed(parser.get(), source.data(), source.size());
  // The deleter frees the root and with it the whole tree, so nodes and the views from `literal`
  // last only as long as the returned document.
  return {cmark_parser_finish(parser.get()), cmark_node_free};
}

std::vector<Node> children(Node parent) {
  std::vector<Node> nodes;
  for (Node node = cmark_node_first_child(parent); node; node = cmark_node_next(node)) nodes.push_back(node);
  return nodes;
}

// The parser answers null for a node without such a text, and a `string_view` must not be made
// from null.
std::string_view or_empty(const char* text) { return text ? text : ""; }
std::string_view literal(Node node) { return or_empty(cmark_node_get_literal(node)); }
/// Extensions get their node types at run time, and are told by name.
bool is_a(Node node, std::string_view type) { return cmark_node_get_type_string(node) == type; }

// Walks with an iterator and not by recursion, so that it can take over at any depth. Containers
// have no literal and add nothing; leaves are visited once.
std::string bare_text(Node root) {
  const std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> walk(cmark_iter_new(root), cmark_iter_free);
  std::string text;
  while (cmark_iter_next(walk.get()) != CMARK_EVENT_DONE) text += literal(cmark_iter_get_node(walk.get()));
  return text;
}

Text inline_text(Node parent, int depth);

/// The target is always shown, so that a label cannot hide where it leads.
Text link_text(Node node, int depth) {
  const std::string url(or_empty(cmark_node_get_url(node)));
  Text text = inline_text(node, depth);
  if (url.empty()) return text;
  // A link without a label gets its target as the label, so that the check below finds it already
  // shown.
  if (text.empty()) text.add(url);
  const bool shows_target = is_one_of(url, {text.plain(), "mailto:" + text.plain()});
  text.under("markdown.link");
  if (starts_with_any(url, {"https://", "http://"})) text.over("link " + join(split_words(url), "%20"));
  // Added after the link styles, so that they cover the label alone: the label "docs" with the
  // target "guide.md" reads "docs (guide.md)".
  if (!shows_target) text.add(" (" + url + ")", "muted");
  return text;
}

Text inline_text(Node parent, int depth) {
  // `depth` is a copy, so siblings start from the same level. Blocks pass 0, so their own nesting
  // is not counted here; the 25th inline level becomes bare text.
  if (++depth > max_depth) return Text(bare_text(parent));
  Text text;
  for (Node node : children(parent)) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        text.add("\n");
        break;
      case CMARK_NODE_CODE:
        text.add(literal(node), "markdown.code");
        break;
      case CMARK_NODE_EMPH:
        text.add(inline_text(node, depth).under("markdown.em"));
        break;
      case CMARK_NODE_STRONG:
        text.add(inline_text(node, depth).under("markdown.strong"));
        break;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE:
        text.add(link_text(node, depth));
        break;
      default:
        text.add(is_a(node, "strikethrough") ? inline_text(node, depth).under("strike") : Text(literal(node)));
    }
  }
  return text;
}

Lines code_block(Node node, const RenderContext& context) {
  // The literal ends with a line feed, which would otherwise draw an empty last row.
  Lines code = Text(remove_suffix(literal(node), "\n"), "markdown.code_block").lines(context.theme);
  if (!context.wrap) return code;
  const Style plate = context.theme.resolve("surface");
  const Span mark{context.theme.resolve("subtle"), std::string(symbols::ARROW_RR) + " "};
  Lines lines;
  for (const Line& line : code) {
    // One cell is for the blank in front and one stays free at the end: at width 80 the code folds
    // at 78, and padding fills the row to 80.
    for (Line& row : fold_line(line, std::max(context.width - 2, 1), mark)) {
      row.insert(row.begin(), {{}, " "});
      underlay(lines.emplace_back(pad_line(std::move(row), context.width)), plate);
    }
  }
  return lines;
}

Lines table(Node node, const RenderContext& context) {
  const uint8_t* alignments = cmark_gfm_extensions_get_table_alignments(node);
  const size_t column_count = cmark_gfm_extensions_get_table_columns(node);
  Table drawn({}, {.header_rule = true});
  for (Node row : children(node)) {
    std::vector<Text> cells;
    for (Node cell : children(row)) cells.push_back(inline_text(cell, 0));
    // The header is the first row in the tree, so the columns exist before a row of text is added.
    if (cmark_gfm_extensions_get_table_row_is_header(row) == 0) {
      drawn.add_text_row(std::move(cells));
      continue;
    }
    for (size_t i = 0; i < std::min(cells.size(), column_count); ++i) {
      const uint8_t align = alignments[i];
      // A header is given as markup, so its plain text is escaped; styles inside the cell are not
      // carried over.
      drawn.add_column({.header = escape(cells[i].plain()),
                        .justify = align == 'r'   ? Justify::right
                                   : align == 'c' ? Justify::center
                                                  : Justify::left});
    }
  }
  return drawn.render(context);
}

Lines blocks(Node parent, const RenderContext& context, int depth, bool spaced);

Lines quote(Node node, const RenderContext& context, int depth) {
  Lines lines = blocks(node, context.with_width(context.width - 2), depth, true);
  for (Line& line : lines) {
    // Inserted before the underlay, so that the bar takes the quote's style too.
    line.insert(line.begin(), {{}, "▌ "});
    underlay(line, context.theme.resolve("markdown.block_quote"));
  }
  return lines;
}

Lines list(Node node, const RenderContext& context, int depth) {
  const bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
  const bool spaced = cmark_node_get_list_tight(node) == 0;
  const std::vector<Node> items = children(node);
  size_t number = cmark_node_get_list_start(node);
  // The longest number sets the width: a list of 5 items that starts at 8 ends at 12, so its first
  // marker is " 8. ", with a blank in front.
  const size_t digits = std::to_string(number + items.size() - 1).size();
  Lines lines;
  for (Node item : items) {
    std::string marker = ordered ? fmt::format("{:>{}}. ", number++, digits) : "• ";
    // A task's box replaces the number, which has been counted on all the same.
    if (is_a(item, "tasklist")) marker = cmark_gfm_extensions_get_tasklist_item_checked(item) ? "☑ " : "☐ ";
    const int indent = cell_width(marker);
    Lines body = blocks(item, context.with_width(context.width - indent), depth, spaced);
    if (body.empty()) body.emplace_back();
    if (spaced && !lines.empty()) lines.emplace_back();
    for (Line& line : body) {
      if (&line == &body.front()) {
        line.insert(line.begin(), {context.theme.resolve("accent"), marker});
      } else if (!line.empty()) {
        // Only rows with content are indented, so the empty rows between blocks carry no trailing
        // blanks.
        line.insert(line.begin(), {{}, std::string(indent, ' ')});
      }
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

Lines block(Node node, const RenderContext& context, int depth) {
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_HEADING:
      return inline_text(node, 0)
          .under(fmt::format("markdown.h{}", cmark_node_get_heading_level(node)))
          .render(context);
    case CMARK_NODE_CODE_BLOCK:
      return code_block(node, context);
    case CMARK_NODE_HTML_BLOCK:
      return Text(trim_right(literal(node))).render(context);
    case CMARK_NODE_THEMATIC_BREAK:
      return Text(repeat("─", context.width), "subtle").render(context);
    case CMARK_NODE_BLOCK_QUOTE:
      return quote(node, context, depth);
    case CMARK_NODE_LIST:
      return list(node, context, depth);
    default:
      return is_a(node, "table") ? table(node, context) : inline_text(node, 0).render(context);
  }
}

Lines blocks(Node parent, const RenderContext& context, int depth, bool spaced) {
  // Quotes and lists hand their count back in here, so it grows by one for each nested container
  // and also ends the recursion between these functions.
  if (++depth > max_depth) return Text(bare_text(parent)).render(context);
  Lines lines;
  for (Node node : children(parent)) {
    if (spaced && !lines.empty()) lines.emplace_back();
    std::ranges::move(block(node, context, depth), std::back_inserter(lines));
  }
  return lines;
}

}  // namespace

Lines Markdown::render(const RenderContext& context) const {
  // Kept in a variable, so that it lasts until the rendering below is done.
  const auto as_written = authored_styles();
  const Document document = parse(sanitize(source_));
  Lines lines = blocks(document.get(), context, 0, true);
  const Style base = context.theme.resolve("markdown.text");
  for (Line& line : lines) underlay(line, base);
  return lines;
}

}  // namespace qorvane::tui
