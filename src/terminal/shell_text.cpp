/*
 * Turns typed keys into the text a shell receives, and raw shell output into text that can be read
 * and judged. Escapes, overwritten text and wrapper lines are each taken out by a separate
 * function, so a caller picks what it needs. The functions share no state but constant regexes,
 * built on first use.
 */
#include "terminal/shell_text.hpp"

#include <algorithm>
#include <charconv>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qorvane::terminal {
namespace {

bool has_marker(std::string_view line) {
  return contains_any(line, {"__QORVANE_SHELL_BEGIN_", "__QORVANE_SHELL_END_", "__CMD_BEGIN_", "__CMD_END_"});
}

bool is_marker_noise(std::string_view line) {
  return has_marker(line) || contains_any(line, {"__QORVANE_SHELL_CWD_", "__qorvane_run_", "__qorvane_rc"});
}

bool is_echoed_wrapper(std::string_view line) {
  return contains_any(line, {"echo __QORVANE_SHELL_BEGIN", "echo __CMD_BEGIN", "__qorvane_run_"});
}

std::string decode_key(std::string_view escape) {
  constexpr std::string_view letters = "ntr\\0";
  // The length is given because the list ends in a NUL, at which a plain literal would stop; both
  // lists must keep the same order.
  constexpr std::string_view keys("\n\t\r\\\0", letters.size());
  if (escape.size() == 1) return {keys[letters.find(escape)]};
  // For `x41` the `x` is skipped and 0x41 gives `A`. The number is a code point, so `xe9` becomes
  // the two UTF-8 bytes of é, not one raw byte.
  unsigned code = 0;
  std::from_chars(escape.data() + 1, escape.data() + escape.size(), code, 16);
  std::string key;
  append_utf8(key, code);
  return key;
}

}  // namespace

std::string decode_send_keys(std::string_view text) {
  // Matches are taken from left to right, so in `\\n` the pair of backslashes is used up first and
  // the `n` stays a letter.
  static const Regex escape(R"(\\([ntr\\0]|x[0-9a-fA-F]{2}))");
  return escape.replace(text, [](const Regex::Match& match) { return decode_key(match.view(1)); });
}

std::string typed_lines(std::string_view keys) {
  static const Regex line_end(R"(\r\n?|[\x03\x15])");
  return line_end.replace(decode_send_keys(keys), "\n");
}

std::string without_tool_name(std::string_view command) { return trim(remove_prefix(trim(command), "shell.exec ")); }

std::string strip_control_sequences(std::string_view text) {
  static const Regex sequence(R"(\e\[[0-9;?]*[A-Za-z]|\e\][^\a\e]*(?:\a|\e\\))");
  return sequence.replace(text, "");
}

std::string scrub_marker_noise(std::string_view text) {
  std::vector<std::string_view> kept;
  // A long echo is broken over several screen lines, not all of which carry a marker.
  bool inside_echo = false;
  for (const std::string_view line : line_views(text)) {
    if (is_marker_noise(line)) {
      // Once an echoed wrapper sets this, the unmarked lines after it are dropped until a marker
      // line that is no echo clears it.
      inside_echo = is_echoed_wrapper(line);
    } else if (!inside_echo) {
      kept.push_back(line);
    }
  }
  return join(kept, "\n");
}

std::string clean_output(std::string_view bytes) {
  static const Regex sequence(
      R"(\e(?:\[[0-?]*[ -/]*[@-~]|\][^\a\e]*(?:\a|\e\\)|[PX^_][^\e]*\e\\|[()][AB012]|[@-Z\\-_]))");
  Strings lines = split(sequence.replace(decode_lossy(bytes), ""), "\n");
  for (std::string& line : lines) {
    // Trailing returns go first: for `10%\r50%\r` the next step would otherwise erase the whole
    // line instead of leaving `50%`.
    line.erase(line.find_last_not_of('\r') + 1);
    line.erase(0, line.rfind('\r') + 1);
  }
  return trim(join(lines, "\n"), "\n");
}

size_t prompt_line_breaks(std::string_view text) {
  const std::string lines = trim_right(replace_all(text, "\r", ""), " ");
  // `~\n$ ` gives 1, and so does `~\n$ \n`, whose final break is not counted.
  return std::ranges::count(lines, '\n') - (lines.ends_with('\n') ? 1 : 0);
}

std::string question_shaped_tail(std::string_view text) {
  static const Regex question(R"(
      [\[(] \s* y(?:es)? \s* / \s* no? \s* [\])]
    | \b yes/no \b
    | \? $
    | ^ (?:please\ )? (?:enter|type|input|choose|select|provide|new|retype|re-enter|confirm|verify) \b .{0,80} : $
    | (?:password|passphrase|passcode|\bpin\b|otp|token|username|login) .{0,80} : $
    | \[ [^\]]{0,40} \] \s* : $
  )",
                              Regex::icase | Regex::extended);
  const std::string shown = trim_right(strip_control_sequences(text));
  const std::string line = trim(shown.substr(shown.find_last_of("\r\n") + 1));
  return !has_marker(line) && question.test(line) ? line : "";
}

bool is_secret_prompt(std::string_view prompt) {
  // The word bounds keep `shipping` from counting as a `pin`.
  static const Regex credential(R"(password|passphrase|passcode|token|secret|\b(?:pin|otp)\b)", Regex::icase);
  return credential.test(prompt);
}

}  // namespace qorvane::terminal
