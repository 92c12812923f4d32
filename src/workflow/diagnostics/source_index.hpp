#pragma once

#include <optional>
#include <vector>

#include "workflow/chars.hpp"
#include "workflow/diagnostics/diagnostic.hpp"

/// Finds places in a source for messages that carry none: the grammars' trees keep no positions.
namespace qorvane::workflow::diagnostics {

class SourceIndex {
 public:
  SourceIndex(std::string file, std::string_view source);

  /// The line and column of a code point offset, clamped into the text.
  Locus locate(size_t offset) const;
  Locus file_level() const { return {.file = file_}; }
  /// The source with every fenced comment blanked, line feeds kept, so offsets stay exact.
  const Chars& blanked() const { return blanked_; }
  /// Where `part` occurs, not overlapping, in the blanked source.
  std::vector<size_t> occurrences(CharsView part) const;
  /// The offset of the one occurrence; none for zero or several, since a wrong line is worse than none.
  std::optional<size_t> single(CharsView part) const;

 private:
  std::string file_;
  Chars blanked_;
  std::vector<size_t> line_starts_;
};

/// Letters, digits and underscores of any script, points and hyphens.
inline bool is_ref_char(char32_t c) { return is_word_char(c) || c == U'.' || c == U'-'; }

/// The reference after the "#" at `at`: up to the first other character, a final full stop dropped.
std::string reference_at(std::string_view message, size_t at);
/// Agent (or node) and field of a reference, split at its last point.
std::pair<std::string, std::string> split_reference(const std::string& reference);

/// A message's code, known by a phrase of its wording (or by an alternative phrase).
struct WordingRule {
  const char* code;
  std::string_view phrase;
  std::string_view alternative = {};

  bool matches(std::string_view message) const {
    return contains(message, phrase) || (!alternative.empty() && contains(message, alternative));
  }
};

}  // namespace qorvane::workflow::diagnostics
