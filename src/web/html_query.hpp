#pragma once

#include <gumbo.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

/// Small queries over a parsed HTML document, for pages whose layout is known.
namespace qorvane::web {

class HtmlDocument {
 public:
  explicit HtmlDocument(std::string_view html);
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;
  ~HtmlDocument();

  const GumboNode& root() const { return *output_->root; }

 private:
  std::string html_;  // the parse points into it
  GumboOutput* output_;
};

using NodeTest = std::function<bool(const GumboElement&)>;
/// Elements below `node` (itself included) that pass, in document order.
std::vector<const GumboNode*> find_all(const GumboNode& node, const NodeTest& test);
const GumboNode* find_one(const GumboNode& node, const NodeTest& test);

NodeTest tag_is(GumboTag tag);
/// The element has that class among its classes.
NodeTest has_class(std::string_view name);
NodeTest tag_with_class(GumboTag tag, std::string_view name);

std::string attribute_of(const GumboNode& node, const char* name);
/// The text inside, white space collapsed.
std::string text_of(const GumboNode& node);

}  // namespace qorvane::web
