#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/locked.hpp"
#include "base/scope.hpp"
#include "runtime/shell_session.hpp"
#include "terminal/output_buffer.hpp"

namespace qorvane::terminal {

/// `$SHELL` as it was at first use, else "/bin/bash".
const std::string& default_shell();
/// Our environment, amended so that programs print promptly and in colour.
env::Map child_environment();

/// What became of a command that ran on a terminal.
struct CommandResult {
  std::string out;
  std::string err;      ///< a note or a refusal; the command's own errors are part of `out`
  int returncode = -1;  ///< -1 when unknown

  bool success() const { return returncode == 0; }
};

/// What pseudo-terminals and tmux windows share: the recorded output and those who listen to it.
class Session : public runtime::ShellSession {
 public:
  /// Gets each piece of output as it was read, and decoded. It runs on the reading thread, which it
  /// holds up, and must not call the session.
  using Listener = std::function<void(std::string_view bytes, std::string_view text)>;

  /// Types the bytes exactly as given: for everything but the model's key notation. False when the
  /// terminal has not taken them all within the time.
  virtual bool write_input(std::string_view bytes, Seconds timeout) = 0;
  /// Types a line, without decoding it, and Enter.
  bool type_line(std::string_view line);
  /// Types a command line for the shell's line editor: Ctrl+U first, which clears what the editor still holds, then
  /// the line, and Enter. Where the editor has asked for pasted text to come in brackets since the last line typed,
  /// a line of plain characters goes in as one paste (see `pastes_plain_lines`).
  bool type_command(std::string_view line, bool pastes_plain_lines);
  /// Types a line and waits for `answer` to appear in the output.
  bool ask(std::string_view line, std::string_view answer, Seconds timeout);
  /// Once the scope has ended the listener is not running and never will again. The scope must not
  /// outlive the session.
  ScopeExit listen(Listener listener);
  /// What the shell draws in front of each prompt when nothing else shows that it has left a line; or "".
  virtual std::string_view prompt_mark() const { return {}; }

  std::string full_output() override;
  std::string raw_output() override { return output_from(0); }
  size_t output_total() override { return output_.lock()->total(); }
  std::string output_from(size_t offset) override { return output_slice(offset).text; }
  runtime::OutputSlice output_slice(size_t offset) override { return output_.lock()->slice(offset); }

 protected:
  /// How long a terminal may take to accept typed input.
  static constexpr Seconds typing_timeout = 30s;

  explicit Session(size_t retained_chars) : output_(OutputBuffer(retained_chars)) {}
  void record(std::string_view bytes, std::string_view text);

 private:
  void note_paste_mode(std::string_view bytes);

  /// Whether the last switch of bracketed paste that the output holds since the last command typed turns it on,
  /// and the end of the output before, where a switch may begin. Taken under the listeners' lock.
  struct PasteMode {
    bool on = false;
    std::string tail;
  };

  Locked<OutputBuffer> output_;
  Locked<std::list<Listener>> listeners_;
  PasteMode paste_mode_;
};

}  // namespace qorvane::terminal
