/*
 * Splits command lines into words, quotes words for a shell, and finds the bytes of a line that no
 * quote or backslash covers. Both scanners make one pass and keep the open quote character, or 0,
 * as their state.
 */
#include "base/shell_words.hpp"

#include "base/error.hpp"

namespace qorvane {

Strings shell_split(std::string_view line) {
  Strings words;
  bool in_word = false;
  char quote = 0;
  for (size_t at = 0; at < line.size(); ++at) {
    const char c = line[at];
    if (!quote && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      in_word = false;
      continue;
    }
    // A word starts at its first byte even when that is a quote, so `''` gives one empty word and
    // `a"b c"d` the single word `ab cd`.
    if (!std::exchange(in_word, true)) words.emplace_back();
    if (c == '\\' && quote != '\'') {
      if (++at == line.size()) throw ValueError("No escaped character");
      // Inside double quotes a backslash disappears only before `"` or another backslash; `"a\nb"`
      // keeps it and its `n`.
      if (quote && line[at] != '"' && line[at] != '\\') words.back() += '\\';
      words.back() += line[at];
    } else if (quote ? c == quote : c == '"' || c == '\'') {
      quote = quote ? '\0' : c;
    } else {
      words.back() += c;
    }
  }
  if (quote) throw ValueError("No closing quotation");
  return words;
}

std::optional<Strings> try_shell_split(std::string_view line) {
  try {
    return shell_split(line);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

std::string shell_quote(std::string_view word) {
  constexpr std::string_view plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
  if (!word.empty() && word.find_first_not_of(plain) == word.npos) return std::string(word);
  // A single quote cannot stand inside single quotes, so each one closes them, stands in double
  // quotes and opens them again: `it's` becomes `'it'"'"'s'`.
  return "'" + replace_all(word, "'", "'\"'\"'") + "'";
}

std::string shell_join(const Strings& words) {
  Strings quoted;
  for (const auto& word : words) quoted.push_back(shell_quote(word));
  return join(quoted, " ");
}

bool scan_unquoted(std::string_view line, const std::function<bool(size_t at)>& visit) {
  char quote = 0;
  for (size_t at = 0; at < line.size(); ++at) {
    const char c = line[at];
    if (c == '\\' && quote != '\'') {
      ++at;
    } else if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (!visit(at)) {
      return true;
    }
  }
  return quote == 0;
}

}  // namespace qorvane
