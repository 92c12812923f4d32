/*
 * Judges a shell command line by its last pipeline stage, without running it. `command_words` cuts
 * the line at unquoted separators, `last_stage` keeps what follows the last list or pipe operator,
 * and the two predicates compare that stage's program name with fixed lists. The hint depends on
 * the first predicate alone.
 */
#include "terminal/command_line.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/regex.hpp"
#include "base/shell_words.hpp"
#include "base/text.hpp"

namespace qorvane::terminal {
namespace {

/// The kind of the operator at `at`, where `command[at]` is outside quotes; none inside a word.
std::optional<Separator> separator_at(std::string_view command, size_t at) {
  const char before = at > 0 ? command[at - 1] : ' ';
  const char after = at + 1 < command.size() ? command[at + 1] : ' ';
  switch (command[at]) {
    case ' ':
    case '\t':
    case '\r':
      return Separator::blank;
    case '(':
      return Separator::parenthesis;
    case ';':
    case '\n':
      return Separator::list;
    case '|':
      // Each character is judged alone, so `||` reads as a pipe and then as a list; in
      // `command_words` the later answer replaces the earlier.
      return before == '|' ? Separator::list : Separator::pipe;
    case '&':
      // An `&` in a redirection stays inside its word, so `2>&1` and `&>log` are not split.
      if (before == '>' || before == '<' || after == '>') return std::nullopt;
      return before == '|' ? Separator::pipe : Separator::list;
    default:
      return std::nullopt;
  }
}

struct Stage {
  Strings words;  ///< without quotes, from the program on
  bool piped = false;
};

bool is_assignment(std::string_view word) { return contains(word, "=") && !word.starts_with('-'); }

std::string base_name(const std::string& word) { return Path(word).filename(); }

Stage last_stage(std::string_view command) {
  // A stray quote, as in a comment, need not hide how the line ends.
  std::string line(command);
  if (!command_words(line)) std::erase_if(line, [](char c) { return c == '\'' || c == '"'; });
  Stage stage;
  for (const CommandWord& word : command_words(line).value_or(std::vector<CommandWord>{})) {
    if (word.after == Separator::list || word.after == Separator::pipe)
      stage = {.piped = word.after == Separator::pipe};
    // Assignments are dropped only ahead of the program: `cat f | LC_ALL=C sort k=1` leaves `sort`
    // and `k=1`.
    if (!stage.words.empty() || !is_assignment(word.text)) stage.words.push_back(trim(word.text, "'\""));
  }
  return stage;
}

}  // namespace

std::optional<std::vector<CommandWord>> command_words(std::string_view command) {
  std::vector<CommandWord> words;
  Separator pending = Separator::list;
  size_t start = 0;
  // A word takes the pending separator and resets it to blank, so an operator marks only the first
  // word after it. Adjacent separators yield no empty word.
  const auto end_word = [&](size_t end) {
    if (end > start)
      words.push_back({command.substr(start, end - start), end, std::exchange(pending, Separator::blank)});
    start = end + 1;
  };
  const bool closed = scan_unquoted(command, [&](size_t at) {
    if (const auto separator = separator_at(command, at)) {
      end_word(at);
      // Relies on `end_word` having run: after `a |` the pipe is still pending and a line feed
      // keeps it, while a word just ended has reset it to blank, so the line feed starts a new
      // list.
      const bool continues_line = command[at] == '\n' && pending == Separator::pipe;
      if (*separator != Separator::blank && !continues_line) pending = *separator;
    }
    return true;
  });
  if (!closed) return std::nullopt;
  end_word(command.size());
  return words;
}

bool pipeline_buffers_output(std::string_view command) {
  const Stage stage = last_stage(command);
  return stage.piped && !stage.words.empty() &&
         is_one_of(base_name(stage.words[0]), {"wc", "awk", "tac", "gawk", "mawk", "sort", "tail", "uniq", "column"});
}

std::string buffered_pipeline_hint(std::string_view command) {
  if (!pipeline_buffers_output(command)) return "";
  return " The last stage of this pipeline withholds all output until the stage before it exits, so silence here "
         "says nothing about progress. Redirect to a file instead and read that (`cmd > /tmp/out.log 2>&1`, then "
         "read/grep it), or run it with terminal.exec, which returns immediately and can be polled.";
}

bool ends_in_search(std::string_view command) {
  // Matches a wrapper's options and durations as whole words: in `timeout -k 5 2.5m rg foo` the
  // search stops at `rg`.
  static const Regex wrapper_argument(R"(-.*|\d+(?:\.\d+)?[smh]?)");
  const Strings words = last_stage(command).words;
  auto program = words.begin();
  if (program != words.end() && is_one_of(*program, {"sudo", "command", "env", "nice", "timeout"})) {
    program =
        std::find_if(program + 1, words.end(), [](const auto& word) { return !wrapper_argument.full_match(word); });
  }
  // An empty line or a bare `sudo` ends here, before the iterator is dereferenced.
  if (program == words.end()) return false;
  const std::string name = base_name(*program);
  if (name == "git") return program + 1 != words.end() && program[1] == "grep";
  return is_one_of(name, {"ag", "rg", "ack", "grep", "egrep", "fgrep"});
}

}  // namespace qorvane::terminal
