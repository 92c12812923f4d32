#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

/// The lexical layer under command_parse.hpp. Nothing is rejected: whatever is left open runs to the
/// end of the text.
namespace qorvane::safety::syntax {

struct Heredoc {
  std::string body;
  bool expands = false;  ///< its delimiter was not quoted
};
struct Script {
  std::string text;  ///< without the bodies, which are data
  std::vector<Heredoc> heredocs;
};
Script strip_heredocs(std::string_view text);

/// The words between two operators, with their quotes and escapes.
struct WordGroup {
  Strings words;
  bool piped = false;
};
std::vector<WordGroup> split_groups(std::string_view text);

/// The outermost pieces of a text that the shell runs as commands of their own.
struct NestedCommands {
  std::vector<std::string_view> subshells;      ///< `( )`, `<( )` and `>( )`
  std::vector<std::string_view> substitutions;  ///< `$( )` and backticks
};
NestedCommands nested_commands(std::string_view text);
/// Those of an expanding here-document, where quotes protect nothing.
std::vector<std::string_view> heredoc_substitutions(std::string_view body);

std::string unquote(std::string_view word);
/// The text that `printf` makes of a format without conversions, or `echo -e` of its words: the
/// backslash escapes decoded. `echo` writes an octal byte as `\0NNN`, `printf` as `\NNN`.
std::string decode_escapes(std::string_view text, bool echo = false);
/// Whether the shell would replace the word by others: a glob or a brace expansion outside quotes.
bool has_pattern(std::string_view word);
/// The length of the variable name that `text` starts with; 0 for none.
size_t name_length(std::string_view text);
/// `NAME=...`
bool is_assignment(std::string_view word);
/// The words as a shell would split them, or at white space when the quoting is broken.
Strings loose_words(std::string_view text);

}  // namespace qorvane::safety::syntax
