#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "terminal/process_table.hpp"
#include "terminal/session.hpp"
#include "terminal/shell_payload.hpp"

namespace qorvane::terminal {

/// One command typed between markers, and the watch over its output. Hold the shell's command lock.
class MarkerRun {
 public:
  /// `abandoned`: the shell is back at its line editor without having finished the line, as when a signal to the
  /// shell itself (`kill -INT $$`) made it drop the rest.
  /// `abandoned`: the shell left the line after the command began; `untold`: it took the line and is back at its
  /// editor without having told the command's beginning, as a shell whose builtins, functions or traps a command
  /// changed may.
  /// `reread`: bash has lost the rest of the command's text and reads more of it from its terminal.
  /// `replaced`: the shell replaced itself with a new one (`exec bash`), which waits at its own prompt.
  enum class Stop { finished, aborted, shell_gone, prompt, silent, typed, abandoned, untold, reread, replaced };
  /// What counts as the command asking for input once it has been silent for a while: nothing, a last line shaped
  /// like a question, or also a read of the shell's own with no prompt (`vared`, `read`), which only a command that
  /// nobody types into waits in for good.
  enum class Prompts { ignored, questions, questions_and_reads };

  MarkerRun(Session& shell, Markers markers);

  /// Types the line that prints the markers (`shell_payload_for_pty`). False when the shell does not take it.
  bool type(std::string_view line);
  /// Waits for a reason to stop waiting. A prompt is reported once, until more output has come. `typed` stops the
  /// wait once the shell has begun the command.
  Stop wait(Seconds idle_budget, const Event& abort, Prompts prompts, const std::optional<Event>& typed = {});
  /// Types the reply to a prompt and restarts the silence.
  void answer(const std::string& line);
  /// Sends the command Ctrl+C. The echo of the key is left out of the output from then on.
  void interrupt();
  /// After `interrupt`, waits for the command to end or the shell to drop the line, which it reports as `finished`
  /// or `abandoned`; `aborted` when it is still running after the grace.
  Stop settle(Seconds grace);

  /// Once the command has finished: waits, at most `most`, until the shell is back at its line editor for the next
  /// line, so that what the shell runs for the command after its end marker (prompt commands and hooks, what the
  /// prompt substitutes, whoever set them) is over as well. False when it is not by then.
  bool wait_until_back(Seconds most);

  /// Known once the command has finished.
  std::optional<int> returncode() const;
  std::string cwd() const;
  /// The command's output so far, trimmed, without any marker.
  std::string output() const;
  /// The output as it was when `interrupt` was called.
  std::string output_at_interrupt() const;
  /// Takes no more output, so that the shell can be asked about itself.
  void freeze();
  /// How many lines the shell's prompt takes beyond its last, as it drew it before the command; no value when
  /// nothing shows where that prompt began.
  std::optional<size_t> prompt_breaks() const;
  /// The output of a command whose line the shell dropped, without the prompt that the shell drew on coming back.
  std::string output_before_prompt(size_t prompt_breaks) const;
  /// The question that the output ends in, or "".
  std::string prompt() const;
  Seconds silence() const;
  Seconds elapsed() const { return elapsed_since(started_); }

 private:
  void take(std::string_view text);
  void take_after_end(std::string_view text);
  bool at_new_prompt();
  /// The shell itself waits on its terminal within the command, elsewhere than at its prompt.
  bool reads_for_itself() const;
  /// The shell's process runs another program image than as the line was typed.
  bool image_changed() const;
  /// The shell's process has been a new shell waiting for its next line, with nothing more to read, for `quiet`.
  bool replaced_for(Seconds quiet);
  bool line_abandoned() const;
  /// The shell holds the terminal out of line mode, as its editor does to read a line, or has drawn its marked prompt.
  bool at_editor() const;
  /// The shell has been back at its line editor, with nothing more to read from it, for `quiet`.
  bool back_for(Seconds quiet);
  std::string output_locked() const;
  /// With the lock held: `text` without the terminal's echo of our interrupt, which may come in two reads.
  std::string without_interrupt_echo(std::string_view text);

  Session& shell_;
  const Markers markers_;
  const std::string prompt_mark_;
  const TimePoint started_ = Clock::now();
  const Event finished_;
  const Event begun_;   ///< the shell has started the command
  const Event reread_;  ///< the shell has printed `Markers::reread` since
  const Event output_after_end_;

  mutable std::mutex mutex_;
  OutputCapture capture_;
  std::string tail_;  ///< the newest output, where the end marker and prompts are looked for
  TimePoint last_output_ = started_;
  /// When the shell was last seen back at its line editor, while it stays there.
  std::optional<TimePoint> back_since_;
  bool prompt_checked_ = false;
  std::optional<int> returncode_;
  const size_t typed_at_;        ///< the shell's output before the command was typed
  const int64_t started_ticks_;  ///< when, in the ticks of process start times
  /// Where the shell waited at its prompt as the line was typed, when the kernel showed it.
  const std::optional<BlockedSpot> prompt_spot_;
  const std::optional<uint64_t> image_;  ///< the shell's program image as the line was typed (`image_mark`)
  std::optional<TimePoint> replaced_since_;
  bool frozen_ = false;
  bool prompted_ = false;    ///< the shell has drawn a marked prompt since the command began (or ended)
  std::string since_begin_;  ///< the output since the command began, as far back as a mark may reach
  std::string since_end_;    ///< the same since it ended
  bool interrupted_ = false;
  bool echo_pending_ = false;     ///< the terminal's "^C" for the interrupt has not been seen yet
  bool caret_held_ = false;       ///< the last read ended in a "^" that may begin that echo
  std::string before_interrupt_;  ///< the output when the interrupt was sent
  std::string after_interrupt_;   ///< what came after it: the command's last words, then perhaps the shell's prompt

  ScopeExit listening_;  ///< last, so that it ends before what it uses
};

}  // namespace qorvane::terminal
