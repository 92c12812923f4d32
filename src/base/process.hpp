#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/env.hpp"
#include "base/event.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace qorvane {

/// The executable that `name` stands for, searched in `search_path` (default: `$PATH`).
std::optional<Path> which(const std::string& name, const std::optional<std::string>& search_path = {});
/// Whether a process of that id exists, whoever owns it.
bool process_exists(pid_t pid);
/// The path of the executable that `pid` started from, also once that file has been replaced or removed (an
/// update), which the kernel marks " (deleted)". Empty when it cannot be read.
Path executable_of(pid_t pid);

enum class ProcessGroup { inherit, own, own_session };

struct SpawnOptions {
  Strings argv;
  Path cwd;                             ///< empty: ours
  std::optional<env::Map> environment;  ///< none: ours
  env::Map extra_env;                   ///< laid over the environment
  /// The child's standard descriptors; -1 is the null device. No other descriptor is inherited.
  int in = -1;
  int out = -1;
  int err = -1;
  ProcessGroup group = ProcessGroup::own;
  /// A terminal device that becomes the controlling terminal of a new session and all three descriptors.
  std::string terminal;
  /// Not 0: the child gets this signal once this process has ended, however it ends, also when it ends
  /// as the child starts. The kernel ties it to the thread that forks, so such children are all started
  /// by one thread that never ends; and it sends it again as each of the process's other threads ends,
  /// so a child that handles it sees it more than once.
  int death_signal = 0;
};

/// A started process, waited for by its own id. Copies share it, and any thread may use one.
/// A child that outlives its last handle is collected in the background.
class Child {
 public:
  pid_t pid() const;
  /// The exit status, or minus the signal that ended it; -1 when unknown. No value while it runs.
  std::optional<int> poll() const;
  /// As `poll`, in a shell's terms: 128 + N after signal N, and -1 while it runs or when unknown.
  int shell_status() const;
  /// No value when the time ran out or `cancel` was set first.
  std::optional<int> wait(std::optional<Seconds> timeout = {}, const std::optional<Event>& cancel = {}) const;
  /// A descriptor that polls readable once the process has ended.
  int exit_fd() const;
  /// Signals its whole group when it leads one, else the process.
  void signal(int number) const;
  /// SIGTERM, then SIGKILL after `grace`. Returns the status.
  int terminate(Seconds grace = 1s) const;

 private:
  friend Child spawn(const SpawnOptions& options);
  struct State;
  std::shared_ptr<State> state_;
};

/// Starts a process with default signal dispositions and an empty mask. Throws OsError.
Child spawn(const SpawnOptions& options);

struct RunOptions {
  Path cwd;
  std::optional<env::Map> environment;
  env::Map extra_env;
  std::optional<std::string> input;  ///< none: the null device
  std::optional<Seconds> timeout;
  std::optional<Event> cancel;
  bool merge_stderr = false;
  size_t output_limit = SIZE_MAX;  ///< bytes kept of each stream
};

struct RunResult {
  enum class End { exited, not_started, timed_out, cancelled };
  End end = End::exited;
  int status = -1;
  std::string out;  ///< raw bytes
  std::string err;  ///< raw bytes; the reason when it could not be started

  bool ok() const { return end == End::exited && status == 0; }
};

/// The command line that runs `argv` below a keeper of what it leaves: this program's executable takes the process
/// (the first), which starts a keeper, the child subreaper of the command that it starts in turn, and ends as the
/// command ends, with its status. The keeper stays in the first process's session and group and outlives it for as
/// long as anything runs below it, so that what detaches itself there (a double fork, `setsid`) stays below it, even
/// once the command and the first process have ended, rather than going to whoever reaps orphans above. The keeper
/// holds no terminal and takes no signal but SIGKILL; the first process takes none of the terminal's own, which
/// reach the command, and passes SIGHUP and SIGTERM on to a command that has made a group of its own, and the
/// terminal's hang-up, which reaches only the session's leader, to any. `argv` as it stands once the executable is
/// gone.
Strings keeping_descendants(Strings argv);
/// Called first in `main`, before anything else runs: for a command line that `keeping_descendants` made, does as it
/// says and never returns (status 127 when the program cannot be run).
void keep_descendants_if_asked(int argc, char** argv);
/// The process that runs the command of `first`, a first process that `keeping_descendants` made, waiting for it
/// at most `patience`; `first` itself once it has ended or where it runs the command in its own place.
pid_t kept_command(pid_t first, Seconds patience = 2s);

/// Runs a program in a session of its own and captures its output. Never throws. A time-out or a
/// cancellation kills the whole group; a grandchild that keeps the pipes open does not hold it up.
RunResult run_process(const Strings& argv, const RunOptions& options = {});

}  // namespace qorvane
