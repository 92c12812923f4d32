#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/sole_fd.hpp"
#include "base/utf8.hpp"
#include "terminal/child_registry.hpp"
#include "terminal/session.hpp"

namespace qorvane::terminal {

struct AttachState;

struct SessionOptions {
  std::string command;         ///< a command line; for a persistent session, the shell's path
  bool persistent = false;     ///< run the shell itself rather than `-c command`
  Path cwd;                    ///< empty: ours
  env::Map extra_env;          ///< laid over the environment, out of sight of the process list
  bool greeting_read = false;  ///< what the process prints before it is first typed to counts as read
  /// False for a shell that no person types into: bash then reads a typed line whole, where its line editor takes
  /// it a key at a time, and marks each of its prompts (see `prompt_mark`).
  bool line_editor = true;
  /// A sub-terminal: what detaches itself there stays below its process, and the close ends all that still runs
  /// there (see leftovers.hpp).
  bool keeps_descendants = false;
};

/// One process on a pseudo-terminal of its own, in a new session. A thread reads its output as it
/// comes, so the process never stalls for want of a reader. It is never restarted.
class InteractiveSession final : public Session {
 public:
  static constexpr size_t max_retained_output = 524'288;

  explicit InteractiveSession(SessionOptions options);
  ~InteractiveSession() override;

  std::string command() const override { return options_.command; }
  /// An unusable directory reads as exit status 126, a shell that cannot be run as 127.
  void start() override;
  void send_keys(std::string_view text) override;
  bool write_input(std::string_view bytes, Seconds timeout) override;
  std::string read_output(Seconds timeout) override;
  bool is_alive() override;
  int returncode() override;
  /// Once ended: the exit status, or minus the signal that ended it (-1 when unknown).
  std::optional<int> exit_status();
  void close() override;
  void wait_for_end(Seconds timeout, const Event& cancel) override;
  /// The process that runs the command: for a sub-terminal, the one below its keeper.
  pid_t pid() const override;
  int master_fd() const override;
  std::string_view prompt_mark() const override { return prompt_mark_; }

  /// Set once the process has ended and all its output is recorded.
  const Event& ended() const { return ended_; }
  /// Whether `close` has been called: a process that ended before that ended by itself.
  bool closing() const { return closing_; }
  /// For a session that another thread is about to start: until `start` has run, it counts as alive, and what is
  /// typed to it waits for the process.
  void count_as_alive_until_started() { start_pending_ = true; }
  /// Gives the pseudo-terminal the window size of the terminal behind `fd`, if it is one, less `rows_kept` rows
  /// that the caller keeps for itself.
  void copy_window_size(int fd, int rows_kept = 0) const;
  /// Waits for the end, stopping the process after `timeout` (status -1), and closes the session.
  CommandResult run_to_completion(Seconds timeout);

  /// The shell integration and the detached command; see attach.hpp.
  Locked<std::shared_ptr<AttachState>> attach_state;

 private:
  void launch(const std::string& device, const child_registry::Claim& claim);
  void pump(int master, const Child& child);
  /// The number of bytes recorded; no value at the end of the output.
  std::optional<size_t> read_chunk(int master);
  std::optional<Child> child() const;

  SessionOptions options_;
  const std::string prompt_mark_;
  mutable std::shared_mutex mutex_;  ///< guards the fields down to `pump_done_`
  bool started_ = false;
  SoleFd master_;
  std::optional<Child> child_;
  int64_t child_start_ = 0;  ///< clock ticks since boot
  /// What runs the command below the keeper, once looked up (`keeps_descendants`).
  mutable std::atomic<pid_t> command_pid_ = 0;
  int launch_status_ = -1;
  std::atomic<bool> typed_to_ = false;
  std::atomic<bool> closing_ = false;
  std::atomic<bool> start_pending_ = false;
  std::optional<Event> pump_done_;

  std::once_flag close_once_;
  Event closed_;
  Event ended_;
  Utf8Decoder decoder_;  ///< the reading thread's
  Locked<size_t> read_position_;
};

/// How long a new shell is given to show that it has come up.
inline constexpr Seconds shell_start_wait = 180ms;

/// Starts the user's shell in `directory` and waits briefly for its first output. Throws Error with
/// `death_message` when it ends at once, and OsError.
std::shared_ptr<InteractiveSession> start_persistent_shell(const Path& directory,
                                                           const std::string& death_message = "the shell exited",
                                                           bool line_editor = true);
/// Starts the user's shell in `directory` without waiting for it. What is typed meanwhile waits in the terminal
/// until the shell reads it, and what the shell prints before it is first typed to counts as read. A shell that
/// cannot be run has ended on return. Throws OsError.
std::shared_ptr<InteractiveSession> launch_persistent_shell(const Path& directory);

}  // namespace qorvane::terminal
