/*
 * Hands a text to an editor program by way of a temporary file and reads back the result. The call
 * blocks until the editor exits.
 */
#include "tui/editor/external_editor.hpp"

#include <unistd.h>

#include <csignal>

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/shell_words.hpp"
#include "base/signals.hpp"
#include "tui/fit.hpp"

namespace qorvane::tui {
namespace {

Strings editor_command() {
  for (const std::string& line : Strings{env::get("VISUAL"), env::get("EDITOR"), "editor", "nano", "vi"}) {
    // Split as a shell would, so that a variable may hold arguments, as in "nano -w". An empty or
    // unknown command falls through to the next.
    const Strings words = try_shell_split(line).value_or(Strings{});
    if (!words.empty() && which(words.front())) return words;
  }
  return {};
}

}  // namespace

std::optional<std::string> edit_externally(const std::string& text) try {
  Strings command = editor_command();
  if (command.empty()) return std::nullopt;
  const Path directory = make_temp_dir("input-");
  // Set up before the file is written, so the directory is removed on each way out, also when a
  // later step throws.
  const ScopeExit cleanup([&] { remove_tree(directory); });
  const Path file = directory / "input.txt";
  write_bytes(file, text, 0600);
  command.push_back(file);

  // The editor shares our process group, and its Ctrl+C is not meant for us.
  const ScopeExit deaf = on_signal(SIGINT, [] {});
  const Child editor = spawn({.argv = command,
                              .in = STDIN_FILENO,
                              .out = STDOUT_FILENO,
                              .err = STDERR_FILENO,
                              .group = ProcessGroup::inherit});
  if (editor.wait() != 0) return std::nullopt;
  // Editors tend to end a file with a line feed, which the input should not gain: "abc\n" comes
  // back as "abc".
  return remove_suffix(sanitize(normalize_newlines(read_bytes(file))), "\n");
} catch (const OsError&) {
  return std::nullopt;
}

}  // namespace qorvane::tui
