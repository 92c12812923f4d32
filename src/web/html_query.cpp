/*
 * Parses a page with gumbo and answers questions about its tree by walking it depth first. The
 * document object owns both the text and the parse, so nodes handed out by a search are borrowed
 * and die with it. Searches share one walk that takes a predicate over elements, and the
 * predicates are closures that can be nested in one another.
 */
#include "web/html_query.hpp"

#include "base/text.hpp"
#include "web/gumbo_library.hpp"
#include "web/readable.hpp"

namespace qorvane::web {
namespace {

// Parents are recorded before their children, which gives document order. With `first_only`, the
// loop condition also stops every enclosing level after a hit, so `found` must come in empty.
void gather(const GumboNode& node, const NodeTest& test, std::vector<const GumboNode*>& found, bool first_only) {
  if (node.type != GUMBO_NODE_ELEMENT) return;
  if (test(node.v.element)) {
    found.push_back(&node);
    if (first_only) return;
  }
  const GumboVector& children = node.v.element.children;
  for (unsigned i = 0; i < children.length && !(first_only && !found.empty()); ++i) {
    gather(*static_cast<const GumboNode*>(children.data[i]), test, found, first_only);
  }
}

// The space after each piece keeps neighbouring cells apart: `<td>a</td><td>b</td>` reads "a b",
// not "ab". Surplus spaces are left for text_of to collapse.
void gather_text(const GumboNode& node, std::string& out) {
  if (node.type == GUMBO_NODE_TEXT || node.type == GUMBO_NODE_WHITESPACE || node.type == GUMBO_NODE_CDATA) {
    out += node.v.text.text;
    out += ' ';
  } else if (node.type == GUMBO_NODE_ELEMENT && node.v.element.tag != GUMBO_TAG_SCRIPT &&
             node.v.element.tag != GUMBO_TAG_STYLE) {
    const GumboVector& children = node.v.element.children;
    for (unsigned i = 0; i < children.length; ++i) gather_text(*static_cast<const GumboNode*>(children.data[i]), out);
  }
}

}  // namespace

// The parse must read the member, not the argument, because its nodes point into that buffer.
// `html_` is declared before `output_` and is therefore ready first.
HtmlDocument::HtmlDocument(std::string_view html)
    : html_(limit_nesting(html)), output_(gumbo_parse_with_options(&gumbo_defaults(), html_.data(), html_.size())) {}

HtmlDocument::~HtmlDocument() { gumbo_destroy_output(&gumbo_defaults(), output_); }

std::vector<const GumboNode*> find_all(const GumboNode& node, const NodeTest& test) {
  std::vector<const GumboNode*> found;
  gather(node, test, found, false);
  return found;
}

const GumboNode* find_one(const GumboNode& node, const NodeTest& test) {
  std::vector<const GumboNode*> found;
  gather(node, test, found, true);
  return found.empty() ? nullptr : found.front();
}

NodeTest tag_is(GumboTag tag) {
  return [tag](const GumboElement& element) { return element.tag == tag; };
}

NodeTest has_class(std::string_view name) {
  // The name is copied into the closure, since the view may end before the test runs.
  return [name = std::string(name)](const GumboElement& element) {
    const GumboAttribute* classes = gumbo_get_attribute(&element.attributes, "class");
    if (!classes) return false;
    for (const std::string& each : split(collapse_spaces(classes->value), " ")) {
      if (each == name) return true;
    }
    return false;
  };
}

NodeTest tag_with_class(GumboTag tag, std::string_view name) {
  return [tag, test = has_class(name)](const GumboElement& element) { return element.tag == tag && test(element); };
}

// A missing attribute and an empty one both give an empty string.
std::string attribute_of(const GumboNode& node, const char* name) {
  if (node.type != GUMBO_NODE_ELEMENT) return {};
  const GumboAttribute* found = gumbo_get_attribute(&node.v.element.attributes, name);
  return found ? std::string(found->value) : std::string();
}

std::string text_of(const GumboNode& node) {
  std::string raw;
  gather_text(node, raw);
  return collapse_spaces(raw);
}

}  // namespace qorvane::web
