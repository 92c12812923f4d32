#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "terminal/session.hpp"
#include "terminal/shell_payload.hpp"

namespace qorvane::terminal {

/// One command typed between markers, and the watch over its output. Hold the shell's command lock.
class MarkerRun {
 public:
  /// `abandoned`: the shell is back at its line editor without having finished the line, as when a signal to the
  /// shell itself (`kill -INT $$`) made it drop the rest.
  enum class Stop { finished, aborted, shell_gone, prompt, silent, typed, abandoned };

  MarkerRun(Session& shell, Markers markers);

  /// Types the line that prints the markers (`shell_payload_for_pty`). False when the shell does not take it.
  bool type(std::string_view line);
  /// Waits for a reason to stop waiting. A prompt is reported once, until more output has come. `typed` stops the
  /// wait once the shell has begun the command.
  Stop wait(Seconds idle_budget, const Event& abort, bool watch_prompts, const std::optional<Event>& typed = {});
  /// Types the reply to a prompt and restarts the silence.
  void answer(const std::string& line);

  /// Known once the command has finished.
  std::optional<int> returncode() const;
  std::string cwd() const;
  /// The command's output so far, trimmed, without any marker.
  std::string output() const;
  /// The question that the output ends in, or "".
  std::string prompt() const;
  Seconds silence() const;
  Seconds elapsed() const { return elapsed_since(started_); }

 private:
  void take(std::string_view text);
  bool at_new_prompt();
  bool line_abandoned() const;

  Session& shell_;
  const Markers markers_;
  const TimePoint started_ = Clock::now();
  const Event finished_;
  const Event begun_;  ///< the shell has started the command

  mutable std::mutex mutex_;
  OutputCapture capture_;
  std::string tail_;  ///< the newest output, where the end marker and prompts are looked for
  TimePoint last_output_ = started_;
  bool prompt_checked_ = false;
  std::optional<int> returncode_;

  ScopeExit listening_;  ///< last, so that it ends before what it uses
};

}  // namespace qorvane::terminal
