/*
 * Starts programs with `posix_spawn` and follows them through process descriptors. `spawn` finds
 * the program, plans descriptors and attributes, then starts the child and enters it in a
 * process-wide set under one lock. The `Child` it returns shares a state that keeps the exit
 * status once `waitpid` has given it. `run_process` builds on this: it makes the pipes, lets
 * `pump` move the bytes and terminates a child that has not ended. For a death signal, `spawn`
 * goes through one lasting thread, which calls `spawn` again with that option cleared.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <thread>

#include "base/data.hpp"
#include "base/error.hpp"
#include "base/queue.hpp"
#include "base/scope.hpp"
#include "base/spawned_children.hpp"
#include "base/thread.hpp"

namespace qorvane {
namespace {

/// The strings as the null-terminated array that `exec` takes.
std::vector<char*> c_array(const Strings& strings) {
  // The pointers borrow the strings' buffers, so `strings` must outlive the array. In `spawn` the
  // arrays are temporaries that last until `posix_spawn` has returned.
  std::vector<char*> pointers;
  for (const auto& text : strings) {
    // `exec` reads each string up to its first null byte, so an embedded one would silently cut
    // the argument short.
    if (text.find('\0') != text.npos) throw OsError("embedded null byte", EINVAL);
    pointers.push_back(const_cast<char*>(text.c_str()));
  }
  pointers.push_back(nullptr);
  return pointers;
}

// The child carries the actions out in the order they are added. Closing everything from 3 up has
// to come after the duplications, which still need their sources, and the change of directory
// comes last, so a relative terminal path is taken from our directory.
void plan_descriptors(posix_spawn_file_actions_t& actions, const SpawnOptions& options) {
  if (options.terminal.empty()) {
    const int sources[] = {options.in, options.out, options.err};
    for (int target = 0; target < 3; ++target) {
      sources[target] < 0 ? posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0)
                          : posix_spawn_file_actions_adddup2(&actions, sources[target], target);
    }
  } else {
    // A session leader that opens a terminal makes it the controlling one.
    posix_spawn_file_actions_addopen(&actions, 0, options.terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
}

// The signal mask and ignored signals survive an `exec`, so without this reset the child would
// inherit whatever this process blocks or ignores.
void plan_attributes(posix_spawnattr_t& attributes, ProcessGroup group) {
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (group == ProcessGroup::own) flags |= POSIX_SPAWN_SETPGROUP;
  if (group == ProcessGroup::own_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, static_cast<short>(flags));
}

/// One captured stream of a running program.
struct Capture {
  /// Reads what is there, but only about as much as a pipe holds, so that a flood cannot starve the caller.
  void drain(size_t limit) {
    for (int reads = 0; source && reads < 32; ++reads) {
      const auto bytes = read_some(source.get());
      // No value closes the stream for good, while an empty string only ends this round.
      if (!bytes) return source.reset();
      if (bytes->empty()) return;
      // Bytes beyond the limit are read and dropped, so that the program does not block on a full
      // pipe. With a limit of 10 and 8 bytes held, a read of 5 adds 2; the text never exceeds the
      // limit, so the subtraction cannot wrap.
      text.append(*bytes, 0, limit - text.size());
    }
  }

  Fd source;
  std::string text;
};

/// Feeds the child and collects its output until it ends or must be ended.
RunResult::End pump(const Child& child, Fd input, Capture& out, Capture& err, const RunOptions& options) {
  const Deadline deadline(options.timeout);
  std::string_view unsent = options.input ? std::string_view(*options.input) : "";
  while (true) {
    // Closing our end is what tells the child that its input is complete. `poll` skips negative
    // descriptors, so the closed entry can stay in the array.
    if (unsent.empty()) input.reset();
    pollfd watched[] = {{input.get(), POLLOUT},
                        {out.source.get(), POLLIN},
                        {err.source.get(), POLLIN},
                        {child.exit_fd(), POLLIN},
                        {options.cancel ? options.cancel->fd() : -1, POLLIN}};
    poll(watched, std::size(watched), deadline.poll_millis());
    if (watched[0].revents) {
      // An error on the write end means that nobody reads any more. The rest is then given up
      // without another write, and the next round closes the pipe.
      const ssize_t sent = watched[0].revents & POLLERR ? -1 : write(input.get(), unsent.data(), unsent.size());
      if (sent > 0) unsent.remove_prefix(static_cast<size_t>(sent));
      if (watched[0].revents & POLLERR) unsent = {};
    }
    // Asked before draining: whatever the child wrote before its end is already in the pipes, so
    // the reads below can still find it. Asked afterwards, output written between the last read
    // and the end would be missed. An end seen here also takes precedence over a cancellation or
    // time-out.
    const bool ended = child.poll().has_value();
    out.drain(options.output_limit);
    err.drain(options.output_limit);
    if (ended) return RunResult::End::exited;
    if (options.cancel && options.cancel->is_set()) return RunResult::End::cancelled;
    if (deadline.expired()) return RunResult::End::timed_out;
  }
}

}  // namespace

std::optional<Path> which(const std::string& name, const std::optional<std::string>& search_path) {
  const auto runnable = [](const Path& path) { return is_file(path) && access(path.c_str(), X_OK) == 0; };
  if (contains(name, "/")) return runnable(name) ? std::optional<Path>(name) : std::nullopt;
  for (const auto& directory : split(search_path.value_or(env::get("PATH", "/usr/local/bin:/usr/bin:/bin")), ":")) {
    // An empty entry stands for the current directory: for `ls` in `/bin::/usr/bin` the candidates
    // are `/bin/ls`, `./ls` and `/usr/bin/ls`, and the first runnable one wins.
    if (Path candidate = Path(or_default(directory, ".")) / name; runnable(candidate)) return candidate;
  }
  return std::nullopt;
}

// Signal 0 delivers nothing and only checks; EPERM means that the process exists but may not be
// signalled by us. Ids of 0 and below are ruled out first, because `kill` takes them for groups.
bool process_exists(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

Path executable_of(pid_t pid) {
  std::error_code error;
  std::string target = fs::read_symlink(fmt::format("/proc/{}/exe", pid), error).native();
  if (error) return {};
  constexpr std::string_view gone = " (deleted)";
  if (target.ends_with(gone)) target.resize(target.size() - gone.size());
  return target;
}

namespace {

/// The children that `spawn` started and nobody has collected yet. A child is entered under the lock
/// that also covers its start, so that a reaper never sees it ended before it is known.
struct Spawned {
  std::mutex mutex;
  std::set<pid_t> live;
};

// Never freed, so that a background reaper can still use it while static objects are being
// destroyed at exit.
Spawned& spawned() {
  static auto* const children = new Spawned();
  return *children;
}

void forget_spawned(pid_t pid) {
  const std::lock_guard lock(spawned().mutex);
  spawned().live.erase(pid);
}

/// `waitpid` for one of ours, forgetting it once it has been collected.
pid_t collect(pid_t pid, int* raw, int options) {
  const pid_t found = waitpid(pid, raw, options);
  // ECHILD means that there is no such child to wait for any more. Its entry goes as well, or the
  // set would hold an id that the kernel may give to another process.
  if (found == pid || (found < 0 && errno == ECHILD)) forget_spawned(pid);
  return found;
}

}  // namespace

// The lock is held while `decide` runs, so no child is entered or forgotten meanwhile. `decide`
// must therefore neither spawn nor collect a child, which would lock the same mutex again, and
// must not keep the predicate for later, since that reads the set without locking.
void with_spawned_children(const std::function<void(const std::function<bool(pid_t)>& spawned)>& decide) {
  const std::lock_guard lock(spawned().mutex);
  decide([](pid_t pid) { return spawned().live.contains(pid); });
}

struct Child::State {
  ~State() {
    // Only a result of 0, a child still running, needs the background thread; in the other cases
    // there is no child, or it has been collected or cannot be.
    if (pid == 0 || status || collect(pid, nullptr, WNOHANG) != 0) return;
    best_effort("start the child reaper", [&] {
      // The id is copied because this state is gone by the time the thread uses it.
      run_in_background("child-reaper", [id = pid] { TEMP_FAILURE_RETRY(collect(id, nullptr, 0)); });
    });
  }

  pid_t pid = 0;
  bool leads_group = false;
  Fd exit_fd;
  // Guards the status fields and keeps `poll` from collecting the child between the check in
  // `signal` and its `kill`, when the id could pass to another process.
  std::mutex mutex;
  std::optional<int> status;
  int shell_status = -1;
};

pid_t Child::pid() const { return state_->pid; }
int Child::exit_fd() const { return state_->exit_fd.get(); }

std::optional<int> Child::poll() const {
  const std::lock_guard lock(state_->mutex);
  if (state_->status) return state_->status;
  int raw = 0;
  const pid_t found = collect(pid(), &raw, WNOHANG);
  if (found < 0) state_->status = -1;
  // An exit with 3 gives 3 in both forms; an end by SIGTERM, which is 15, gives -15 here and 143
  // in the shell's form.
  if (found > 0) state_->status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
  if (found > 0) state_->shell_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return state_->status;
}

int Child::shell_status() const {
  // `poll` fills in the field that is returned, and it takes the same mutex, so it has to run
  // before the lock below.
  poll();
  const std::lock_guard lock(state_->mutex);
  return state_->shell_status;
}

std::optional<int> Child::wait(std::optional<Seconds> timeout, const std::optional<Event>& cancel) const {
  wait_readable(exit_fd(), timeout, cancel);
  return poll();
}

void Child::signal(int number) const {
  const std::lock_guard lock(state_->mutex);
  // Once the child is collected, a live process of its id is a stranger, and so is a group of that id.
  if (state_->status && (!state_->leads_group || process_exists(pid()))) return;
  // A negative id addresses the group, whose id is that of its leader.
  kill(state_->leads_group ? -pid() : pid(), number);
}

int Child::terminate(Seconds grace) const {
  signal(SIGTERM);
  wait(grace);
  // Sent even when the child ended within the grace, since others of its group may still be
  // running.
  signal(SIGKILL);
  return wait(5s).value_or(-1);
}

namespace {

/// Runs `setpriv` in front of the program, which asks for the death signal and then executes it, from
/// one thread that lives as long as the process. A parent that ended before the signal was asked for
/// never sends it, so a shell then looks whether its parent is still this process before it executes the
/// program.
Child spawn_with_death_signal(SpawnOptions options) {
  const std::string name = options.argv.empty() ? "" : options.argv.front();
  // Looked up here because the program started is `setpriv`: a missing command would otherwise
  // show only as an exit status and not as ENOENT.
  if (!contains(name, "/") && !which(name)) throw OsError(ENOENT, name);
  const char* signal_name = sigabbrev_np(options.death_signal);
  if (!signal_name) throw OsError(EINVAL, fmt::format("signal {}", options.death_signal));
  // The shell compares its parent with the id passed as `$1`, then shifts that away, leaving the
  // caller's words untouched. For `sleep 9` started by process 77 the line ends in `sh 77 sleep
  // 9`.
  options.argv.insert(options.argv.begin(),
                      {"setpriv", "--pdeathsig", signal_name, "--", "/bin/sh", "-c",
                       R"([ "$PPID" = "$1" ] || exit 1; shift; exec "$@")", "sh", std::to_string(getpid())});
  // Without this the spawner's own call would queue another job and wait for itself.
  options.death_signal = 0;

  struct Job {
    SpawnOptions options;
    std::optional<Child> child;
    std::exception_ptr failure;
    Event done;
  };
  static BlockingQueue<std::shared_ptr<Job>>* const jobs = [] {
    auto* queue = new BlockingQueue<std::shared_ptr<Job>>();
    named_thread("pdeath-spawner", [queue] {
      while (true) {
        const std::optional<std::shared_ptr<Job>> job = queue->pop();
        if (!job) continue;
        try {
          (*job)->child.emplace(spawn((*job)->options));
        } catch (...) {
          (*job)->failure = std::current_exception();
        }
        (*job)->done.set();
      }
    }).detach();
    return queue;
  }();
  // Shared, because the caller may wake and return while the spawner is still inside `set`.
  auto job = std::make_shared<Job>();
  job->options = std::move(options);
  jobs->push(job);
  job->done.wait();
  if (job->failure) std::rethrow_exception(job->failure);
  return *job->child;
}

}  // namespace

Child spawn(const SpawnOptions& options) {
  if (options.death_signal != 0) return spawn_with_death_signal(options);
  env::Map variables = options.environment ? *options.environment : env::snapshot();
  for (const auto& [name, value] : options.extra_env) variables[name] = value;
  Strings assignments;
  for (const auto& [name, value] : variables) assignments.push_back(fmt::format("{}={}", name, value));

  const std::string name = options.argv.empty() ? "" : options.argv.front();
  // The child's own PATH decides where to look; when its environment has none, `which` falls back
  // on ours.
  const auto search_path = variables.contains("PATH") ? std::optional(variables["PATH"]) : std::nullopt;
  const auto program = contains(name, "/") ? Path(name) : which(name, search_path);
  if (!program) throw OsError(ENOENT, name);
  // Checked beforehand so that the error names the directory; `posix_spawn` returns a bare number
  // that could equally mean the program.
  if (!options.cwd.empty() && !is_dir(options.cwd)) throw OsError(ENOENT, options.cwd.native());

  const ProcessGroup group = options.terminal.empty() ? options.group : ProcessGroup::own_session;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  const ScopeExit release([&] {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  });
  plan_descriptors(actions, options);
  plan_attributes(attributes, group);

  pid_t pid = 0;
  {
    const std::lock_guard lock(spawned().mutex);
    const int error = posix_spawn(&pid, program->c_str(), &actions, &attributes, c_array(options.argv).data(),
                                  c_array(assignments).data());
    if (error != 0) throw OsError(error, name);
    spawned().live.insert(pid);
  }

  Child child;
  child.state_ = std::make_shared<Child::State>();
  child.state_->pid = pid;
  child.state_->leads_group = group != ProcessGroup::inherit;
  // An ended child keeps its id until it is collected, so this still reaches the right process if
  // the program is already over.
  child.state_->exit_fd.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!child.state_->exit_fd) {
    // Saved first, as the calls that follow may overwrite `errno`.
    const int reason = errno;
    child.signal(SIGKILL);
    throw OsError(reason, name);
  }
  return child;
}

RunResult run_process(const Strings& argv, const RunOptions& options) {
  try {
    Pipe in = options.input ? make_pipe() : Pipe();
    Pipe out = make_pipe();
    Pipe err = options.merge_stderr ? Pipe() : make_pipe();
    const Child child = spawn({.argv = argv,
                               .cwd = options.cwd,
                               .environment = options.environment,
                               .extra_env = options.extra_env,
                               .in = in.read.get(),
                               .out = out.write.get(),
                               .err = (options.merge_stderr ? out : err).write.get(),
                               .group = ProcessGroup::own_session});
    // While we hold a write end, the output pipes never report their end, and while we hold the
    // input's read end, we never learn that the child has closed it.
    for (Fd* childs_end : {&in.read, &out.write, &err.write}) childs_end->reset();
    // `pump` serves all streams from one thread, so a blocking read or write on one would stall
    // the others and the deadline.
    for (const Fd* our_end : {&in.write, &out.read, &err.read}) set_nonblocking(our_end->get());

    Capture output{std::move(out.read)};
    Capture errors{std::move(err.read)};
    const RunResult::End end = pump(child, std::move(in.write), output, errors, options);
    // The short grace lets a program such as git take its lock files away.
    const int status = end == RunResult::End::exited ? *child.poll() : child.terminate(50ms);
    return {end, status, std::move(output.text), std::move(errors.text)};
  } catch (const OsError& error) {
    return {.end = RunResult::End::not_started, .err = error.what()};
  }
}

}  // namespace qorvane
