/*
 * Turns an HTML page into a title and plain text that keeps the page's structure as line breaks,
 * "#" headings, "- " items and " | " between cells. readable_text thins out over-deep tags in the
 * raw markup, has Gumbo parse the result, picks a root element and walks its tree recursively. The
 * walk decides per element what to drop and where lines break, and one TextWriter passed along by
 * reference collects the output. Its pending space and last character are state that the calls
 * share, so their order matters.
 */
#include "web/readable.hpp"

#include <gumbo.h>

#include "base/text.hpp"
#include "web/gumbo_library.hpp"

namespace qorvane::web {
namespace {

// Elements dropped with everything inside them. HEAD is among them, so the title needs the
// exception in find_first; TEMPLATE matters because walk hands template nodes to walk_element too.
bool is_skipped(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_AUDIO:
    case GUMBO_TAG_VIDEO:
    case GUMBO_TAG_MAP:
      return true;
    default:
      return false;
  }
}

// Elements that put their content on lines of its own. Headings, PRE, LI, TR and cells are absent
// because walk_element handles them before it asks here.
bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_BODY:
      return true;
    default:
      return false;
  }
}

int heading_level(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_H1:
      return 1;
    case GUMBO_TAG_H2:
      return 2;
    case GUMBO_TAG_H3:
      return 3;
    case GUMBO_TAG_H4:
      return 4;
    case GUMBO_TAG_H5:
      return 5;
    case GUMBO_TAG_H6:
      return 6;
    default:
      return 0;
  }
}

// A missing attribute and an empty one both give an empty view, which is why is_hidden asks Gumbo
// directly about `hidden`, where mere presence counts. The view points into the parse tree and
// must not outlive it.
std::string_view attribute(const GumboElement& element, const char* name) {
  const GumboAttribute* found = gumbo_get_attribute(&element.attributes, name);
  return found ? std::string_view(found->value) : std::string_view();
}

bool is_hidden(const GumboElement& element) {
  if (gumbo_get_attribute(&element.attributes, "hidden")) return true;
  if (attribute(element, "aria-hidden") == "true") return true;
  if (element.tag == GUMBO_TAG_INPUT && to_lower(attribute(element, "type")) == "hidden") return true;
  // "Display: None" becomes "display:none", so one plain search finds it with or without the
  // space.
  std::string style = to_lower(attribute(element, "style"));
  std::erase(style, ' ');
  return contains(style, "display:none") || contains(style, "visibility:hidden");
}

/// Collects text with collapsed white space; `\n` marks are where lines must break.
class TextWriter {
 public:
  // A run of white space is just noted, and written as one space when the next visible character
  // arrives, so it can span several text nodes and vanishes at the end of a line. At a line's
  // start it is not even noted. A non-breaking space is not among the five characters and passes
  // as text.
  void text(std::string_view words) {
    for (const char c : words) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        pending_space_ = !at_line_start();
      } else {
        if (pending_space_) out_ += ' ';
        pending_space_ = false;
        out_ += c;
      }
    }
  }
  void verbatim(std::string_view words) {
    break_line();
    out_ += words;
    break_line();
  }
  // Ends the current line if it holds anything. A second call adds nothing, so nested blocks that
  // end together give one break. Clearing the pending space keeps it from opening the next line.
  void break_line() {
    pending_space_ = false;
    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
  }
  // After break_line the text is empty or ends in a line break, so one more makes the blank line;
  // a repeated call finds it there and adds nothing.
  void blank_line() {
    break_line();
    if (!out_.empty() && !out_.ends_with("\n\n")) out_ += '\n';
  }
  // Ignores the pending space, so callers first end the line, which clears it.
  void raw(std::string_view words) { out_ += words; }
  // The first cell of a row starts a line and gets no mark, so cells a, b and c give "a | b | c".
  // A space still pending from the previous cell would otherwise land behind the mark.
  void separator(std::string_view mark) {
    if (!at_line_start()) out_ += mark;
    pending_space_ = false;
  }
  std::string finish() {
    break_line();
    return std::string(trim(out_, "\n"));
  }

 private:
  bool at_line_start() const { return out_.empty() || out_.back() == '\n'; }

  std::string out_;
  bool pending_space_ = false;
};

// White space nodes are taken as well, since in a PRE they carry the indentation, and a BR counts
// as a line break.
void gather_raw(const GumboNode& node, std::string& out) {
  if (node.type == GUMBO_NODE_TEXT || node.type == GUMBO_NODE_WHITESPACE || node.type == GUMBO_NODE_CDATA) {
    out += node.v.text.text;
  } else if (node.type == GUMBO_NODE_ELEMENT) {
    if (node.v.element.tag == GUMBO_TAG_BR) out += '\n';
    const GumboVector& children = node.v.element.children;
    for (unsigned i = 0; i < children.length; ++i) gather_raw(*static_cast<GumboNode*>(children.data[i]), out);
  }
}

// Declared ahead because walk, walk_element and walk_children call one another; the recursion goes
// as deep as the tree.
void walk(const GumboNode& node, TextWriter& out);

void walk_children(const GumboElement& element, TextWriter& out) {
  for (unsigned i = 0; i < element.children.length; ++i) walk(*static_cast<GumboNode*>(element.children.data[i]), out);
}

void walk_element(const GumboNode& node, TextWriter& out) {
  const GumboElement& element = node.v.element;
  const GumboTag tag = element.tag;
  if (is_skipped(tag) || is_hidden(element)) return;
  if (const int level = heading_level(tag)) {
    out.blank_line();
    out.raw(std::string(size_t(level), '#') + " ");
    walk_children(element, out);
    out.blank_line();
  } else if (tag == GUMBO_TAG_PRE) {
    std::string code;
    gather_raw(node, code);
    // Trimming nothing but line breaks lets the first line keep its indentation.
    out.verbatim(trim(code, "\n"));
  } else if (tag == GUMBO_TAG_BR) {
    out.break_line();
  } else if (tag == GUMBO_TAG_LI) {
    out.break_line();
    out.raw("- ");
    walk_children(element, out);
    out.break_line();
  } else if (tag == GUMBO_TAG_TR) {
    out.break_line();
    walk_children(element, out);
    out.break_line();
  } else if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
    out.separator(" | ");
    walk_children(element, out);
  } else if (tag == GUMBO_TAG_IMG) {
    // The outer spaces go through text(), so they merge with white space around the image. An
    // image without alt text leaves no trace.
    if (const auto alt = trim(attribute(element, "alt")); !alt.empty()) out.text(fmt::format(" [image: {}] ", alt));
  } else if (is_block(tag)) {
    out.break_line();
    walk_children(element, out);
    if (tag == GUMBO_TAG_P || tag == GUMBO_TAG_BLOCKQUOTE || tag == GUMBO_TAG_TABLE) {
      out.blank_line();
    } else {
      out.break_line();
    }
  } else {
    walk_children(element, out);
  }
}

void walk(const GumboNode& node, TextWriter& out) {
  switch (node.type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_CDATA:
    case GUMBO_NODE_WHITESPACE:
      out.text(node.v.text.text);
      break;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      walk_element(node, out);
      break;
    default:
      break;
  }
}

const GumboNode* find_first(const GumboNode& node, GumboTag tag) {
  if (node.type != GUMBO_NODE_ELEMENT) return nullptr;
  if (node.v.element.tag == tag) return &node;
  // The title lies within HEAD, which is otherwise skipped, so a search for it must enter skipped
  // elements.
  if (is_skipped(node.v.element.tag) && tag != GUMBO_TAG_TITLE) return nullptr;
  const GumboVector& children = node.v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    if (const GumboNode* found = find_first(*static_cast<GumboNode*>(children.data[i]), tag)) return found;
  }
  return nullptr;
}

// A title may be spread over several lines in the source; a fresh TextWriter brings it to one.
std::string collapsed_text(const GumboNode& node) {
  std::string raw;
  gather_raw(node, raw);
  TextWriter out;
  out.text(raw);
  return out.finish();
}

/// Elements that hold no content, or whose end a parser implies: they do not deepen the tree.
bool leaves_depth(std::string_view name) {
  static constexpr std::string_view names[] = {
      "area", "base", "br", "col",    "embed", "hr", "img", "input", "link",  "meta",  "source",   "track", "wbr", "p",
      "li",   "dt",   "dd", "option", "tr",    "td", "th",  "tbody", "thead", "tfoot", "optgroup", "rt",    "rp"};
  return std::ranges::find(names, name) != std::end(names);
}

/// The end of the tag that starts at `at`, quotes respected.
size_t tag_end(std::string_view html, size_t at) {
  char quote = 0;
  for (size_t i = at + 1; i < html.size(); ++i) {
    if (quote) {
      if (html[i] == quote) quote = 0;
    } else if (html[i] == '"' || html[i] == '\'') {
      quote = html[i];
    } else if (html[i] == '>') {
      return i + 1;
    }
  }
  // An unclosed tag takes the rest of the text, which ends the loop of limit_nesting.
  return html.size();
}

}  // namespace

// Works on the raw text before any parsing. With max_depth 2 and three nested divs around "x", the
// third opening tag makes `dropped` 1, the first end tag brings it back to 0 and is left out too,
// and the other two lower `depth` to 0: two divs around "x" remain.
std::string limit_nesting(std::string_view html, size_t max_depth) {
  std::string out;
  size_t depth = 0;
  size_t dropped = 0;  // open tags left out, whose ends are left out too
  size_t copied = 0;
  for (size_t at = html.find('<'); at != html.npos && at + 1 < html.size(); at = html.find('<', at)) {
    if (html.substr(at, 4) == "<!--") {
      const size_t end = html.find("-->", at + 4);
      at = end == html.npos ? html.size() : end + 3;
      continue;
    }
    const bool closing = html[at + 1] == '/';
    const size_t name_start = at + (closing ? 2 : 1);
    size_t name_end = name_start;
    while (name_end < html.size() && std::isalnum(static_cast<unsigned char>(html[name_end]))) ++name_end;
    const size_t end = tag_end(html, at);
    if (name_end == name_start) {
      at = end;
      continue;
    }
    const std::string name = to_lower(html.substr(name_start, name_end - name_start));
    const bool self_closing = end >= 2 && html[end - 2] == '/';
    if (!closing && (name == "script" || name == "style" || name == "textarea" || name == "title")) {
      const std::string close = "</" + name;
      size_t stop = end;
      while ((stop = html.find('<', stop)) != html.npos && to_lower(html.substr(stop, close.size())) != close) ++stop;
      at = stop == html.npos ? html.size() : stop;
      continue;
    }
    if (leaves_depth(name) || self_closing) {
      at = end;
      continue;
    }
    bool drop = false;
    if (closing) {
      // Tags are counted, not matched by name. The dropped ones are the innermost, so the next end
      // tags are taken as theirs before `depth` goes down.
      if (dropped > 0) {
        --dropped;
        drop = true;
      } else if (depth > 0) {
        // At depth 0 a stray end tag changes nothing, as the unsigned count would wrap round.
        --depth;
      }
    } else if (depth >= max_depth) {
      ++dropped;
      drop = true;
    } else {
      ++depth;
    }
    if (drop) {
      // Copies the stretch since the last dropped tag, up to but without this one.
      out.append(html.substr(copied, at - copied));
      copied = end;
    }
    at = end;
  }
  // `copied` moves just when a tag is dropped, so 0 means that the input stays as it is.
  if (copied == 0) return std::string(html);
  out.append(html.substr(copied));
  return out;
}

ReadablePage readable_text(std::string_view raw) {
  // The parse tree keeps pointers into this buffer, so `html` is declared before `parsed` and
  // destroyed after it.
  const std::string html = limit_nesting(raw);
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> parsed(
      gumbo_parse_with_options(&gumbo_defaults(), html.data(), html.size()),
      [](GumboOutput* output) { gumbo_destroy_output(&gumbo_defaults(), output); });
  ReadablePage page;
  if (const GumboNode* title = find_first(*parsed->root, GUMBO_TAG_TITLE)) page.title = collapsed_text(*title);
  const GumboNode* root = find_first(*parsed->root, GUMBO_TAG_MAIN);
  if (!root) root = find_first(*parsed->root, GUMBO_TAG_ARTICLE);
  if (!root) root = find_first(*parsed->root, GUMBO_TAG_BODY);
  if (!root) root = parsed->root;
  TextWriter out;
  walk(*root, out);
  page.text = out.finish();
  return page;
}

bool is_html(std::string_view content_type) {
  // Parameters are cut off first: "Text/HTML; charset=utf-8" compares as "text/html".
  const std::string type = to_lower(trim(split_once(content_type, ";").first));
  return type.empty() || type == "text/html" || type == "application/xhtml+xml";
}

}  // namespace qorvane::web
