#pragma once

#include <string>
#include <string_view>

/// Readable text from HTML, through an HTML5 parser: what a reader sees, without markup, scripts or
/// styles, with headings, list items and table rows on lines of their own.
namespace qorvane::web {

struct ReadablePage {
  std::string title;
  std::string text;
};

/// The page's main content (its `main` or `article` when it has one, else its body).
ReadablePage readable_text(std::string_view html);

/// The document with the tags left out that would nest deeper than `max_depth`, their text kept. A
/// hostile page nested ever deeper would otherwise take the parser quadratic time and the tree's
/// walk more stack than a thread has.
std::string limit_nesting(std::string_view html, size_t max_depth = 512);

/// Whether a content type names HTML (or says nothing).
bool is_html(std::string_view content_type);

}  // namespace qorvane::web
