/*
 * Maps offsets to lines and columns, and finds texts in a source whose fenced comments are blanked
 * so that they cannot match. Blanking keeps the length and the line feeds, so an offset found in
 * the blanked text also fits the source. The free functions pick references out of messages and
 * build the parse diagnostics and the "did you mean" notes on top of this.
 */
#include "workflow/diagnostics/source_index.hpp"

namespace qorvane::workflow::diagnostics {

SourceIndex::SourceIndex(std::string file, std::string_view source)
    : file_(std::move(file)), blanked_(to_utf32(source)) {
  line_starts_.push_back(0);
  for (size_t at = 0; at < blanked_.size(); ++at) {
    if (blanked_[at] == U'\n') line_starts_.push_back(at + 1);
  }
  for (size_t open = blanked_.find(U"```"); open != Chars::npos; open = blanked_.find(U"```", open)) {
    const size_t close = blanked_.find(U"```", open + 3);
    // A fence that is never closed blanks the rest of the text. The search goes on behind the
    // closing fence, so that one is not taken for a new opening.
    const size_t end = close == Chars::npos ? blanked_.size() : close + 3;
    for (size_t at = open; at < end; ++at) {
      if (blanked_[at] != U'\n') blanked_[at] = U' ';
    }
    open = end;
  }
}

Locus SourceIndex::locate(size_t offset) const {
  offset = std::min(offset, blanked_.size());
  const auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  const size_t line = static_cast<size_t>(after - line_starts_.begin());
  return {.file = file_,
          .line = static_cast<int64_t>(line),
          .column = static_cast<int64_t>(offset - line_starts_[line - 1] + 1),
          .offset = static_cast<int64_t>(offset)};
}

std::vector<size_t> SourceIndex::occurrences(CharsView part) const {
  std::vector<size_t> found;
  // An empty part would match at the same offset forever, as the search moves on by its length.
  if (part.empty()) return found;
  for (size_t at = blanked_.find(part); at != Chars::npos; at = blanked_.find(part, at + part.size())) {
    found.push_back(at);
  }
  return found;
}

std::optional<size_t> SourceIndex::single(CharsView part) const {
  const auto found = occurrences(part);
  if (found.size() != 1) return std::nullopt;
  return found[0];
}

// `at` is the byte offset of the "#" itself. One full stop is dropped at the end, so "#a.b." gives
// "a.b".
std::string reference_at(std::string_view message, size_t at) {
  const Chars text = to_utf32(message.substr(at + 1));
  size_t end = 0;
  while (end < text.size() && is_ref_char(text[end])) ++end;
  if (end > 0 && text[end - 1] == U'.') --end;
  return to_utf8(CharsView(text).substr(0, end));
}

// "a.b.c" gives "a.b" and "c"; without a point the field is empty.
std::pair<std::string, std::string> split_reference(const std::string& reference) {
  const size_t point = reference.rfind('.');
  if (point == std::string::npos) return {reference, ""};
  return {reference.substr(0, point), reference.substr(point + 1)};
}

Diagnostic parse_diagnostic(const SourceIndex& index, const std::string& message, size_t offset,
                            std::span<const ParseRule> rules, const char* fallback) {
  // The first match wins, so a rule with a narrower phrase must stand before a wider one.
  const auto rule = std::ranges::find_if(rules, [&](const ParseRule& r) {
    return r.anywhere ? contains(message, r.phrase) : message.starts_with(r.phrase);
  });
  const bool known = rule != rules.end();
  Diagnostic diagnostic{
      .code = known ? rule->code : fallback, .phase = Phase::parse, .message = message, .locus = index.locate(offset)};
  if (known && rule->eof_note) {
    diagnostic.notes.push_back({fmt::format("reached end of input at line {}", *diagnostic.locus.line), std::nullopt});
  }
  return diagnostic;
}

// Below the similarity limit of suggest, the note ends after the plain statement.
Note undeclared_name_note(const std::string& name, std::string_view what, const Strings& names) {
  const auto best = suggest(name, names);
  return {fmt::format("'#{}#' is not {}{}", name, what, best ? fmt::format("; did you mean '#{}#'?", *best) : ""),
          std::nullopt};
}

Note undeclared_output_note(const std::string& field, const std::string& owner, const Strings& outputs) {
  const auto best = suggest(field, outputs);
  return {fmt::format("'{}' is not one of '#{}#'s declared outputs{}", field, owner,
                      best ? fmt::format("; did you mean '{}'?", *best) : ""),
          std::nullopt};
}

}  // namespace qorvane::workflow::diagnostics
