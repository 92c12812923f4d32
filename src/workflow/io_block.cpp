/*
 * Reads the in and out declarations of an io block into JSON parameter records. For each of the
 * two words parse_io_block has extract_call find the parenthesised content, split_top_level cut it
 * at its commas and parse_param turn each piece into a record. The views passed along point into
 * the caller's text, which must outlive them; the records hold copies.
 */
#include "workflow/io_block.hpp"

namespace qorvane::workflow {
namespace {

bool is_quote(char32_t c) { return c == U'\'' || c == U'"'; }
bool opens(char32_t c) { return c == U'(' || c == U'[' || c == U'{'; }
bool closes(char32_t c) { return c == U')' || c == U']' || c == U'}'; }

Json clause(CharsView content, CharsView word) {
  Json params = Json::array();
  const auto inner = extract_call(content, word);
  // A missing clause and one that never closes both give an empty array, not an error.
  if (!inner) return params;
  for (const CharsView piece : split_top_level(*inner)) {
    Json param = parse_param(piece);
    if (!param.is_null()) params.push_back(std::move(param));
  }
  return params;
}

Json text_or_null(CharsView text) {
  const CharsView trimmed = trim_chars(text);
  return trimmed.empty() ? Json() : Json(utf8(trimmed));
}

}  // namespace

// The character at `at` is itself the quote to look for, so the other kind may stand inside; a
// backslash does not escape. For an unclosed quote the returned size ends the callers' loops.
size_t skip_quoted(CharsView text, size_t at) {
  const size_t end = text.find(text[at], at + 1);
  return end == CharsView::npos ? text.size() : end;
}

std::vector<CharsView> split_top_level(CharsView text) {
  std::vector<CharsView> pieces;
  const auto add = [&](size_t from, size_t to) {
    const CharsView piece = trim_chars(text.substr(from, to - from));
    if (!piece.empty()) pieces.push_back(piece);
  };
  size_t start = 0;
  int depth = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const char32_t c = text[at];
    if (is_quote(c)) {
      at = skip_quoted(text, at);
    } else if (opens(c)) {
      ++depth;
    } else if (closes(c)) {
      // Held at zero so that a stray closing bracket does not hide the commas after it. One depth
      // serves all three kinds of bracket, without checking that they pair up.
      depth = std::max(0, depth - 1);
    } else if (c == U',' && depth == 0) {
      add(start, at);
      start = at + 1;
    }
  }
  add(start, text.size());
  return pieces;
}

std::optional<CharsView> extract_call(CharsView text, CharsView word) {
  for (size_t at = text.find(word); at != CharsView::npos; at = text.find(word, at + 1)) {
    // For "in" this passes over "main(", and the test for a parenthesis below passes over
    // "inner(".
    if (at > 0 && is_word_char(text[at - 1])) continue;
    size_t open = at + word.size();
    while (open < text.size() && is_blank_char(text[open])) ++open;
    if (open >= text.size() || text[open] != U'(') continue;
    // The first match decides, even when its parentheses never close.
    int depth = 0;
    for (size_t close = open; close < text.size(); ++close) {
      const char32_t c = text[close];
      if (is_quote(c)) {
        close = skip_quoted(text, close);
      } else if (c == U'(') {
        ++depth;
      } else if (c == U')' && --depth == 0) {
        return text.substr(open + 1, close - open - 1);
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

Json parse_param(CharsView piece) {
  CharsView declaration = piece;
  Json fallback;
  // The default is cut off before the type is looked for, so a colon inside it does no harm. `x?:
  // number = 3` gives default "3", then type "number", then name "x" with optional set; the
  // default stays text.
  if (const size_t equals = piece.find(U'='); equals != CharsView::npos) {
    fallback = text_or_null(piece.substr(equals + 1));
    declaration = piece.substr(0, equals);
  }
  Json type;
  if (const size_t colon = declaration.find(U':'); colon != CharsView::npos) {
    type = text_or_null(declaration.substr(colon + 1));
    declaration = declaration.substr(0, colon);
  }
  CharsView name = trim_chars(declaration);
  const bool optional = name.ends_with(U'?');
  if (optional) name = trim_chars(name.substr(0, name.size() - 1));
  if (name.empty()) return {};
  const std::string& raw = fallback.str();
  // A default that starts with # or $ is stored a second time as the source.
  const bool reference = raw.starts_with('#') || raw.starts_with('$');
  return Json::object({{"name", utf8(name)},
                       {"type", type},
                       {"optional", optional},
                       {"default", fallback},
                       {"source", reference ? fallback : Json()}});
}

Json parse_io_block(CharsView content) {
  return Json::object({{"in", clause(content, U"in")}, {"out", clause(content, U"out")}});
}

}  // namespace qorvane::workflow
