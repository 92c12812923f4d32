/*
 * Splits a shell line by its quotes and escapes, and turns a chosen value back into one word that
 * a shell reads as that value. The split holds the word under way twice, raw in the fragment and
 * decoded in the value, and notes the quote it begins with. Quoting takes just that quote from the
 * split, so a completion goes on in the style already typed.
 */
#include "commands/completion/typed_words.hpp"

namespace qorvane::commands {
namespace {

/// Where a character stands in a shell word being read.
enum class Quoting { none, single, double_ };

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

TypedWords TypedWords::of_shell(std::string_view text) {
  TypedWords typed;
  Quoting quoting = Quoting::none;
  bool in_word = false;
  const auto end_word = [&] {
    // An empty quoted word still counts, as its opening quote has set in_word; the exchange leaves
    // value empty for the next word.
    if (in_word) typed.complete.push_back(std::exchange(typed.value, {}));
    typed.fragment.clear();
    typed.quote = 0;
    in_word = false;
  };
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (quoting == Quoting::none && is_blank_char(c)) {
      end_word();
      continue;
    }
    if (!in_word && (c == '\'' || c == '"')) typed.quote = c;
    in_word = true;
    typed.fragment += c;
    if (quoting == Quoting::single) {
      if (c == '\'')
        quoting = Quoting::none;
      else
        typed.value += c;
    } else if (c == '\\' && at + 1 < text.size() &&
               (quoting == Quoting::none || std::string_view("\"\\$`").find(text[at + 1]) != std::string_view::npos)) {
      typed.fragment += text[++at];
      typed.value += text[at];
    } else if (c == '\'' && quoting == Quoting::none) {
      quoting = Quoting::single;
    } else if (c == '"') {
      quoting = quoting == Quoting::double_ ? Quoting::none : Quoting::double_;
    } else {
      typed.value += c;
    }
  }
  // What is left is the word under way, or nothing after a blank.
  return typed;
}

std::string quoted_like(const TypedWords& typed, std::string_view value) {
  // Nothing can be escaped within single quotes, so the word closes, adds an escaped quote and
  // reopens: it's becomes 'it'\''s'.
  if (typed.quote == '\'') return "'" + replace_all(value, "'", R"('\'')") + "'";
  std::string word;
  if (typed.quote == '"') {
    for (const char c : value) {
      if (std::string_view("\"\\$`").find(c) != std::string_view::npos) word += '\\';
      word += c;
    }
    return "\"" + word + "\"";
  }
  for (size_t at = 0; at < value.size(); ++at) {
    const char c = value[at];
    // A home at the start stays one, as the shell reads it.
    const bool home = c == '~' && at == 0 && (value.size() == 1 || value[1] == '/');
    if (!home && std::string_view(" \t\n'\"\\$`!&;|<>()*?[]{}#~").find(c) != std::string_view::npos) word += '\\';
    word += c;
  }
  return word;
}

}  // namespace qorvane::commands
