#pragma once

#include <sys/types.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/event.hpp"
#include "base/files.hpp"
#include "base/locked.hpp"
#include "base/utf8.hpp"

namespace qorvane::runtime {

/// What the users of a persistent shell remember about it between commands.
struct ShellMarks {
  bool dirty = false;         ///< a command may still hold the shell
  bool interrupted = false;   ///< dirty only because nobody saw the command stop after Ctrl+C
  bool untold = false;        ///< found unable to tell of its commands: no command is typed to it, and it is replaced
  bool temporary = false;     ///< opened for one turn of an agent without a terminal
  bool agent_runner = false;  ///< the shell has the function that runs an agent's commands
  bool user_runner = false;   ///< and the one that runs the user's
  std::string last_cwd;       ///< the directory it last reported
  std::map<std::string, size_t> read_cursors;  ///< how far each reader has got in the output
};

/// Raw output and its positions, in characters since the session began.
struct OutputSlice {
  std::string text;
  size_t start = 0;
  size_t end = 0;
};

/// A process on a terminal of its own: a pseudo-terminal or a tmux window. Any thread may call anything.
class ShellSession {
 public:
  virtual ~ShellSession() = default;

  /// The command line, or the shell's path for a persistent shell.
  virtual std::string command() const = 0;
  /// A second call does nothing. Throws OsError.
  virtual void start() = 0;
  /// Types text; `\n`, `\t` and `\x1b` written as escapes are decoded, and a line feed is Enter.
  virtual void send_keys(std::string_view text) = 0;
  /// Takes in pending output, waiting up to `timeout` for some, and returns what was new.
  virtual std::string read_output(Seconds timeout) = 0;
  virtual bool is_alive() = 0;
  /// True once the session can never be alive again. A session that is only out of reach, as a linked
  /// terminal whose instance misses its polls, is not alive and has not ended.
  virtual bool has_ended() { return !is_alive(); }
  /// -1 while the process runs; 128 + N after signal N.
  virtual int returncode() = 0;
  /// Stops the process and releases its terminal.
  virtual void close() = 0;

  /// The retained output without escape sequences.
  virtual std::string full_output() = 0;
  virtual std::string raw_output() = 0;
  /// The position after everything recorded so far. Cheap, and it never decreases.
  virtual size_t output_total() = 0;
  /// The raw output from a position on; all that is retained when the position has been dropped.
  virtual std::string output_from(size_t offset) = 0;

  /// As `output_from`, with the positions that belong to the text.
  virtual OutputSlice output_slice(size_t offset) {
    std::string text = output_from(offset);
    const size_t end = output_total();
    const size_t length = std::min(end, char_count(text));
    return {std::move(text), end - length, end};
  }
  /// Pauses for at most `timeout`: less when `cancel` is set or the process ends.
  virtual void wait_for_end(Seconds timeout, const Event& cancel) { cancel.wait_for(timeout); }

  /// -1 when the session has none.
  virtual pid_t pid() const { return -1; }
  virtual int master_fd() const { return -1; }

  /// Held by whoever types a command, until it has finished. The session never takes it.
  std::recursive_timed_mutex command_lock;
  Locked<ShellMarks> marks;
};

using SessionPtr = std::shared_ptr<ShellSession>;

inline bool is_live(const SessionPtr& session) { return session && session->is_alive(); }
/// No session, or one that has ended for good.
inline bool is_gone(const SessionPtr& session) { return !session || session->has_ended(); }

}  // namespace qorvane::runtime
