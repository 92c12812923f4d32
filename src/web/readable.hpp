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

/// Whether a content type names HTML (or says nothing).
bool is_html(std::string_view content_type);

}  // namespace qorvane::web
