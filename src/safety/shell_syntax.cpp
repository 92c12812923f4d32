/*
 * Takes shell text apart by scanning characters, without running it or looking up variables. The
 * scanners share the helpers that find a closing quote or parenthesis, which answer with the size
 * of the text when nothing closes, so unfinished input is read to its end. Nested commands come
 * back as views into the caller's text, which must outlive them, and their contents are not
 * scanned further. Words keep their quotes when they are split, and unquoting is a separate step.
 */
#include "safety/shell_syntax.hpp"

#include "base/shell_words.hpp"
#include "base/utf8.hpp"

namespace qorvane::safety::syntax {
namespace {

constexpr size_t npos = std::string_view::npos;
constexpr std::string_view continuation = "\\\n";

bool is_quote(char c) { return c == '\'' || c == '"'; }

/// `$'...'`, in which a backslash escapes as in C, the closing quote included.
bool opens_c_string(std::string_view text, size_t open) {
  // An escaped dollar, as in `\$'a'`, opens a plain single-quoted string instead.
  return text[open] == '\'' && open > 0 && text[open - 1] == '$' && (open < 2 || text[open - 2] != '\\');
}

/// The position of the quote or backtick that closes the one at `open`; the size when there is none.
size_t closing_quote(std::string_view text, size_t open) {
  // In plain single quotes a backslash is an ordinary character, so `'a\'` ends at its second
  // quote, while `$'a\'b'` runs on to the last one.
  const bool escapes = text[open] != '\'' || opens_c_string(text, open);
  for (size_t at = open + 1; at < text.size(); ++at) {
    if (text[at] == text[open]) return at;
    if (text[at] == '\\' && escapes) ++at;
  }
  return text.size();
}

/// Decodes the escape at `at` (just behind a backslash) of a `$'...'` string, and moves past it.
void decode_c_escape(std::string_view text, size_t& at, std::string& out) {
  // Reads up to `most` digits behind `at` and leaves `at` on the last one, for the caller's loop
  // to step past. The length tells a missing number from a zero, and `stoul` would throw on an
  // empty string.
  const auto digits = [&](size_t most, int base) {
    const std::string_view allowed = base == 8 ? "01234567" : "0123456789abcdefABCDEF";
    size_t length = 0;
    while (length < most && at + 1 + length < text.size() && allowed.find(text[at + 1 + length]) != npos) ++length;
    const uint32_t value =
        length == 0 ? 0 : static_cast<uint32_t>(std::stoul(std::string(text.substr(at + 1, length)), nullptr, base));
    at += length;
    return std::pair{value, length};
  };
  static const std::map<char, char> simple{{'a', '\a'},  {'b', '\b'}, {'e', '\x1b'}, {'E', '\x1b'}, {'f', '\f'},
                                           {'n', '\n'},  {'r', '\r'}, {'t', '\t'},   {'v', '\v'},   {'\\', '\\'},
                                           {'\'', '\''}, {'"', '"'},  {'?', '?'}};
  const char c = text[at];
  if (const auto known = simple.find(c); known != simple.end()) {
    out += known->second;
  } else if (c >= '0' && c <= '7') {
    // The digit at `at` belongs to the number, so step back for `digits` to include it. For `\101`
    // it reads 101, which is 65 or `A`; the mask keeps a value such as `\777` within one byte.
    --at;
    out += static_cast<char>(digits(3, 8).first & 0xFF);
  } else if (c == 'x' || c == 'u' || c == 'U') {
    const auto [value, length] = digits(c == 'x' ? 2 : c == 'u' ? 4 : 8, 16);
    if (length == 0) {
      out.append("\\").push_back(c);
    } else if (c == 'x') {
      out += static_cast<char>(value);
    } else {
      append_utf8(out, static_cast<char32_t>(value));
    }
  } else if (c == 'c' && at + 1 < text.size()) {
    out += static_cast<char>(text[++at] & 0x1F);
  } else {
    out.append("\\").push_back(c);
  }
}

// `open` must be on an opening parenthesis, as a closing one met at depth zero would wrap the
// unsigned count. Quoted and escaped parentheses do not count.
size_t closing_paren(std::string_view text, size_t open) {
  size_t depth = 0;
  for (size_t at = open; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (is_quote(text[at])) {
      at = closing_quote(text, at);
    } else if (text[at] == '(') {
      ++depth;
    } else if (text[at] == ')' && --depth == 0) {
      return at;
    }
  }
  return text.size();
}

struct Opening {
  std::string_view delimiter;
  bool quoted = false;
};

/// What follows a `<<`, when it names a delimiter.
std::optional<Opening> read_opening(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
  const std::string_view quote = text.substr(0, !text.empty() && is_quote(text.front()) ? 1 : 0);
  const size_t start = quote.size() + (text.substr(quote.size()).starts_with('\\') ? 1 : 0);
  const size_t length = name_length(text.substr(start));
  // A name cannot start with a digit, so the shift in `1 << 2` opens nothing. A quoted delimiter
  // must close right behind its name: `'EOF'` passes, `'E F'` does not.
  if (length == 0 || !text.substr(start + length).starts_with(quote)) return std::nullopt;
  return Opening{text.substr(start, length), start > 0};
}

std::vector<Opening> heredoc_starts(std::string_view line) {
  std::vector<Opening> openings;
  for (size_t at = 0; at < line.size(); ++at) {
    if (is_quote(line[at])) {
      at = std::min(line.find(line[at], at + 1), line.size());
    } else if (line.substr(at).starts_with("<<<")) {
      // Skips the whole here-string operator, or its last two characters would be read as `<<`.
      at += 2;
    } else if (line.substr(at).starts_with("<<")) {
      if (const auto opening = read_opening(line.substr(at + 2))) openings.push_back(*opening);
    }
  }
  return openings;
}

/// The end of the word at `at`: the first operator or blank outside quotes and `$( )`.
size_t word_end(std::string_view text, size_t at) {
  for (size_t level = 0; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (is_quote(text[at])) {
      at = closing_quote(text, at);
    } else if (text.substr(at).starts_with("$(")) {
      ++level;
    } else if (level > 0) {
      level -= text[at] == ')' ? 1 : 0;
    } else if (std::string_view(";|&\n \t\r\v\f").find(text[at]) != npos) {
      return at;
    }
  }
  return text.size();
}

/// In a here-document `quoting` is off, and only substitutions count.
NestedCommands scan_nested(std::string_view text, bool quoting) {
  NestedCommands found;
  // A here-document is scanned as if inside a double-quoted string that never ends, so single
  // quotes and bare parentheses mean nothing in it.
  bool in_string = !quoting;
  size_t data_until = 0;  // within arithmetic or an array, a bare parenthesis runs nothing
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    const bool substitution = text.substr(at).starts_with("$(");
    if (c == '\\') {
      ++at;
    } else if (c == '"' && quoting) {
      in_string = !in_string;
    } else if (c == '\'' && !in_string) {
      at = closing_quote(text, at);
    } else if (c == '`') {
      const size_t open = std::exchange(at, closing_quote(text, at));
      found.substitutions.push_back(text.substr(open + 1, at - open - 1));
    } else if (substitution || (c == '(' && !in_string && at >= data_until)) {
      const size_t open = at + (substitution ? 1 : 0);
      const size_t close = closing_paren(text, open);
      // Arithmetic needs the inner pair to close just before the outer one, as in `((1+2))`; in
      // `((a); (b))` it closes earlier, so that is a subshell.
      const bool arithmetic = text.substr(open).starts_with("((") && closing_paren(text, open + 1) + 1 == close;
      const bool array = !substitution && at > 0 && text[at - 1] == '=';
      // Arithmetic within arithmetic is read as a command, which keeps this scan linear.
      if ((arithmetic || array) && at >= data_until) {
        // Scanning goes on inside, since a substitution there still runs: `$((1 + $(date)))`
        // yields `date`.
        data_until = close;
        at = open;
        continue;
      }
      (substitution ? found.substitutions : found.subshells).push_back(text.substr(open + 1, close - open - 1));
      at = close;
    }
  }
  return found;
}

}  // namespace

Script strip_heredocs(std::string_view text) {
  if (!contains(text, "<<")) return {.text = std::string(text)};
  Script script;
  const Strings lines = split(text, "\n");
  for (auto line = lines.begin(); line != lines.end();) {
    script.text += *line + '\n';
    // `line` has already moved behind the opening line when the loop body runs, so several
    // here-documents opened on one line take their bodies in turn.
    for (const Opening& opening : heredoc_starts(*line++)) {
      // The closing line matches even when indented. Without one, all remaining lines become the
      // body and the outer loop ends.
      const auto end =
          std::find_if(line, lines.end(), [&](const auto& later) { return trim_view(later) == opening.delimiter; });
      if (end != line) script.heredocs.push_back({join(std::span(line, end), "\n"), !opening.quoted});
      line = end == lines.end() ? end : end + 1;
    }
  }
  return script;
}

std::vector<WordGroup> split_groups(std::string_view text) {
  std::vector<WordGroup> groups(1);
  for (size_t at = 0; at < text.size();) {
    // `word_end` would take this backslash as an escape and pull the newline into a word.
    if (text.substr(at).starts_with(continuation)) {
      at += continuation.size();
      continue;
    }
    if (const size_t end = word_end(text, at); end > at) {
      groups.back().words.emplace_back(text.substr(at, end - at));
      at = end;
      continue;
    }
    const bool doubled = starts_with_any(text.substr(at), {"&&", "||", ";;"});
    if (std::string_view(";|&\n").find(text[at]) != npos) groups.push_back({.piped = text[at] == '|' && !doubled});
    at += doubled ? 2 : 1;
  }
  // Adjacent separators leave empty groups, such as a `;` at the end of a line.
  std::erase_if(groups, [](const WordGroup& group) { return group.words.empty(); });
  return groups;
}

NestedCommands nested_commands(std::string_view text) { return scan_nested(text, true); }

std::vector<std::string_view> heredoc_substitutions(std::string_view body) {
  return scan_nested(body, false).substitutions;
}

std::string unquote(std::string_view word) {
  std::string out;
  char quote = 0;
  for (size_t at = 0; at < word.size(); ++at) {
    const char c = word[at];
    if (quote == 0 && c == '$' && at + 1 < word.size() && is_quote(word[at + 1])) {
      // `$"..."` is translated text, which here is the text itself.
      if (word[++at] == '"') {
        quote = '"';
        continue;
      }
      for (++at; at < word.size() && word[at] != '\''; ++at) {
        if (word[at] == '\\' && at + 1 < word.size()) {
          decode_c_escape(word, ++at, out);
        } else {
          out += word[at];
        }
      }
    } else if (c == '\\' && quote != '\'' && at + 1 < word.size()) {
      // An escaped newline joins two lines and leaves no character behind. A lone backslash at the
      // end of the word is kept by the last branch.
      if (word[++at] != '\n') out += word[at];
    } else if (is_quote(c) && (quote == 0 || quote == c)) {
      quote = quote == 0 ? c : '\0';
    } else {
      out += c;
    }
  }
  return out;
}

std::string decode_escapes(std::string_view text, bool echo) {
  std::string out;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\\' || at + 1 == text.size()) {
      out += text[at];
    } else if (echo && text[at + 1] == '0') {
      // Up to three octal digits follow the zero.
      const size_t digits =
          std::min(text.find_first_not_of("01234567", at + 2), std::min(at + 5, text.size())) - at - 2;
      out +=
          static_cast<char>(digits == 0 ? 0 : std::stoul(std::string(text.substr(at + 2, digits)), nullptr, 8) & 0xFF);
      at += 1 + digits;
    } else {
      decode_c_escape(text, ++at, out);
    }
  }
  return out;
}

bool has_pattern(std::string_view word) {
  std::string bare;  // the word with every quoted or escaped character blanked out
  for (size_t at = 0; at < word.size(); ++at) {
    if (word[at] == '\\') {
      ++at;
      bare += ' ';
    } else if (is_quote(word[at])) {
      at = closing_quote(word, at);
      bare += ' ';
    } else {
      bare += word[at];
    }
  }
  // Braces expand only around a list or a range: `{a,b}` and `{1..3}` count, `{}` and `{a}` do
  // not.
  const size_t brace = bare.find('{');
  const size_t brace_end = brace == npos ? npos : bare.find('}', brace);
  const std::string_view inside = brace_end == npos ? "" : std::string_view(bare).substr(brace, brace_end - brace);
  const bool braces = contains_any(inside, {",", ".."});
  const size_t bracket = bare.find('[');
  const bool brackets = bracket != npos && bare.find(']', bracket + 1) != npos;
  // `?(` and `*(` need no entry in the list, as their first character already counts.
  return braces || brackets || bare.find_first_of("*?") != npos || contains_any(bare, {"@(", "+(", "!("});
}

size_t name_length(std::string_view text) {
  // `isalnum` is defined only for unsigned char values and EOF, and the limit keeps bytes beyond
  // ASCII out under any locale.
  const auto in_name = [](unsigned char c) { return c < 0x80 && (std::isalnum(c) != 0 || c == '_'); };
  if (is_digits(text.substr(0, 1))) return 0;
  return static_cast<size_t>(std::ranges::find_if_not(text, in_name) - text.begin());
}

// `a=` counts, but `a+=1` and `a[0]=1` do not, as the sign must follow the name directly.
bool is_assignment(std::string_view word) {
  const size_t length = name_length(word);
  return length > 0 && word.substr(length).starts_with('=');
}

// Text that the shell splitter rejects still gives words, by the plainer split.
Strings loose_words(std::string_view text) {
  auto words = try_shell_split(text);
  return words ? std::move(*words) : split_words(text);
}

}  // namespace qorvane::safety::syntax
