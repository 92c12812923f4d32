#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// What can be told of a shell command line by looking at its words.
namespace qorvane::terminal {

/// What stands between a word and the one before it.
enum class Separator {
  blank,
  list,         ///< ";", "&", "&&", "||", a line feed, or the start of the line
  pipe,         ///< "|" or "|&"
  parenthesis,  ///< "(" or "$("
};

struct CommandWord {
  std::string_view text;  ///< as written, with its quotes
  size_t end = 0;         ///< the offset just after it
  Separator after = Separator::blank;
};

/// No value when a quote is left open.
std::optional<std::vector<CommandWord>> command_words(std::string_view command);

/// Whether it ends in a pipeline whose last stage prints nothing before its input has ended.
bool pipeline_buffers_output(std::string_view command);
/// Advice, with a leading blank, for such a pipeline that fell silent; "" for any other command.
std::string buffered_pipeline_hint(std::string_view command);
/// Whether its last program is a search, for which exit status 1 means "no match".
bool ends_in_search(std::string_view command);

}  // namespace qorvane::terminal
