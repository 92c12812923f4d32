#pragma once

#include <optional>
#include <span>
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

/// A parse error's code, known by how its message starts (or, with `anywhere`, by a phrase in it).
struct ParseRule {
  const char* code;
  std::string_view phrase;
  bool eof_note = false;  ///< the message means the input ended too soon
  bool anywhere = false;
};

/// The diagnostic of a parse error at `offset`: the code of the first rule that matches, else `fallback`, and for
/// a rule that says the input ended too soon, a note of where it did.
Diagnostic parse_diagnostic(const SourceIndex& index, const std::string& message, size_t offset,
                            std::span<const ParseRule> rules, const char* fallback);

/// "'#<name>#' is not <what>", with the most alike of `names`.
Note undeclared_name_note(const std::string& name, std::string_view what, const Strings& names);
/// "'<field>' is not one of '#<owner>#'s declared outputs", with the most alike of `outputs`.
Note undeclared_output_note(const std::string& field, const std::string& owner, const Strings& outputs);

}  // namespace qorvane::workflow::diagnostics
