#pragma once

#include <string>

#include "base/json.hpp"

/// Scripts that run in the page. Arguments go in as JSON literals, never as script text.
namespace qorvane::web::page_scripts {

/// {url, title, refs: [line], text, parts: [{where, text, foreign}]}; numbers the visible interactive elements as
/// refs from `first_ref` on. `parts` hold the text of shadow roots and frames, and name the frames it cannot read.
/// Run inside a frame, `where` names it, and its document's text is a part as well.
std::string snapshot(int64_t first_ref = 1, const std::string& where = "");
/// Waits until the selector's element is in the state ("visible", "hidden", "attached", "detached");
/// true when it got there in time.
std::string wait_for(const std::string& selector, const std::string& state, int64_t timeout_ms);
/// Scrolls the element into view and gives {x, y, tag} of its centre; null when it is not there in time.
std::string locate(const std::string& selector, int64_t timeout_ms);
/// Focuses the element, emptied first with `clear`; gives its tag or null.
std::string focus(const std::string& selector, bool clear);
/// {ok, value} or {ok: false, error}.
std::string select(const std::string& selector, const Json& value, const Json& label);
std::string query(const std::string& selector, int64_t limit, const std::string& attribute);
std::string scroll(const std::string& selector, int64_t x, int64_t y);
/// {pass, detail} for the conditions of `browser.expect`.
std::string expect(const Json& conditions);

/// The page's look for a reference: {colors, backgrounds, fonts, fontSizes, headings} read from the
/// computed styles of the body's first 4000 elements and its first twelve h1 and h2 headings, and
/// `addresses`, those of its images, stylesheets and media sources. Each list holds distinct values
/// in the order first seen, up to its own length.
std::string design_tokens();

/// The selector of a snapshot's ref.
std::string ref_selector(const std::string& ref);

}  // namespace qorvane::web::page_scripts
