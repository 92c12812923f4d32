/*
 * Gathers standard input byte by byte in a static buffer, which survives a cancelled call so that
 * the next one resumes it.
 */
#include "ui/plain_input.hpp"

#include <unistd.h>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qorvane::ui {

PlainLine read_plain_line(const Event& cancel) {
  static std::string line;
  while (!line.ends_with('\n')) {
    if (!wait_readable(STDIN_FILENO, {}, cancel)) return {PlainLine::End::cancelled};
    const auto byte = read_some(STDIN_FILENO, 1);
    if (!byte && line.empty()) return {PlainLine::End::closed};
    // End of input finishes a started line like a newline; the next call then reports closed.
    line += byte.value_or("\n");
  }
  return {PlainLine::End::line, trim(decode_lossy(std::exchange(line, {})))};
}

}  // namespace qorvane::ui
