/*
 * Turns literal text into a typed JSON value by trying quotes, then booleans, then numbers, and
 * keeping the trimmed text if none match.
 */
#include "workflow/literal.hpp"

#include "base/text.hpp"

namespace qorvane::workflow {
namespace {

// The whole text must match, so "1.", ".5", "+5" and "1e3" stay text.
bool is_number(std::string_view text) {
  size_t at = text.starts_with('-') ? 1 : 0;
  const auto digits = [&] {
    const size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at > start;
  };
  if (!digits()) return false;
  if (at == text.size()) return true;
  if (text[at] != '.') return false;
  ++at;
  return digits() && at == text.size();
}

}  // namespace

Json literal_value(std::optional<std::string_view> raw, bool empty_as_none) {
  if (!raw) return {};
  const std::string text = trim(*raw);
  if (text.empty()) return empty_as_none ? Json() : Json("");
  if (text.size() == 1 && (text == "\"" || text == "'")) return "";
  const bool quoted = text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front();
  if (quoted) return text.substr(1, text.size() - 2);
  if (text == "true") return true;
  if (text == "false") return false;
  if (is_number(text)) {
    // Tested before the integer case, so "2.0" stays a floating-point number.
    if (contains(text, ".")) return std::stod(text);
    if (const auto whole = parse_int(text)) return *whole;
    return std::stod(text);
  }
  return text;
}

}  // namespace qorvane::workflow
