#include "terminal/descendants.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <set>

#include "base/env.hpp"
#include "base/exit.hpp"
#include "base/files.hpp"
#include "base/locked.hpp"
#include "base/process.hpp"
#include "base/signals.hpp"
#include "base/spawned_children.hpp"
#include "base/text.hpp"
#include "safety/store_guard.hpp"
#include "terminal/child_registry.hpp"
#include "terminal/idle_shells.hpp"
#include "terminal/process_table.hpp"

namespace qorvane::terminal::descendants {
namespace {

/// The programs that a persistent shell runs as; any other program on a pseudo-terminal of ours was
/// started for the model (`session.start`).
const std::set<std::string, std::less<>> shell_programs{"bash", "sh", "dash", "zsh", "ksh", "fish", "ash"};
/// The kinds of group under which what runs was started for the model.
const std::set<std::string, std::less<>> model_group_kinds{"shell", "local-exec", child_registry::pty_shell};
constexpr size_t kept_person_commands = 64;
constexpr Seconds exit_grace = 500ms;

using Process = ProcessRecord;

/// This program's descendants: enough for all but the panes of a tmux server it runs in.
std::vector<Process> all_processes() { return list_descendants(getpid()); }

/// The spans, in clock ticks since boot, of the commands that the person typed; an open one ends at 0.
struct Span {
  uint64_t id = 0;
  int64_t from = 0;
  int64_t to = 0;
  bool in_model_shell = false;  ///< what it started may be the model's doing, though it stays at exit
};

auto person_commands() {
  static Locked<std::vector<Span>> spans;
  return spans.lock();
}

/// `surely`: only by a command that ran where nothing of the model's could start things beside it, and while no call
/// of the model's was open (a slash command that runs a lab candidate's tests or a workflow's agents).
bool started_by_person(int64_t start, bool surely = false) {
  if (surely && safety::store_guard::model_call_open_at(start)) return false;
  const auto spans = person_commands();
  return std::ranges::any_of(*spans, [&](const Span& span) {
    if (start < span.from || (span.to != 0 && start > span.to)) return false;
    // A call of the model's that the command ran before this began (a candidate's tests) may have left a process
    // that forked this one after the call had closed.
    return !(surely && (span.in_model_shell || safety::store_guard::model_call_open_between(span.from, start)));
  });
}

/// Processes named by pid and start, so that a reused pid matches none; those that have ended are dropped as one
/// is added.
class ProcessSet {
 public:
  void add(pid_t pid) {
    const std::optional<int64_t> start = start_ticks(pid);
    if (pid <= 0 || !start) return;
    auto members = members_.lock();
    std::erase_if(*members, [](const auto& entry) { return start_ticks(entry.first) != entry.second; });
    (*members)[pid] = *start;
  }

  bool contains(const Process& process) {
    const auto members = members_.lock();
    const auto found = members->find(process.pid);
    return found != members->end() && found->second == process.start;
  }

 private:
  Locked<std::map<pid_t, int64_t>> members_;
};

/// The children that the program's own Python forked.
ProcessSet& forked_here() {
  static ProcessSet children;
  return children;
}

bool was_forked_here(const Process& child) { return forked_here().contains(child); }

/// A direct child that `spawn` did not start, that the program's Python did not fork, and that is not of this
/// program's own group was adopted: its parent left it. A child that other code inside this process forks keeps
/// our group.
bool adopted(const Process& child, const std::function<bool(pid_t)>& spawned) {
  return !spawned(child.pid) && child.group != getpgrp() && !was_forked_here(child);
}

/// The adopted orphans that are alive (or, with `zombies`, ended and not yet collected).
std::vector<Process> orphans(const std::vector<Process>& processes, bool zombies) {
  std::vector<Process> found;
  with_spawned_children([&](const std::function<bool(pid_t)>& spawned) {
    for (const Process& process : processes) {
      if (process.parent == getpid() && (process.state == 'Z') == zombies && adopted(process, spawned))
        found.push_back(process);
    }
  });
  return found;
}

/// Clock ticks at the first command of the model's that named tmux; 0 before one.
std::atomic<int64_t> model_tmux_since = 0;
/// Whether this program has opened a sub-terminal as a window of the tmux server it runs in.
std::atomic<bool> opened_tmux_windows = false;
constexpr Seconds tmux_patience = 2s;

/// A process in a pane of the tmux server this program runs in, outside this program.
struct PaneProcess {
  pid_t pid = 0;
  int64_t start = 0;
  bool own_window = false;  ///< in a window of one of this program's own sub-terminals
};

/// The tmux server this program runs in, as tmux tells the programs in its panes ("socket,pid,session"); none
/// when that process is not a tmux server of this user's.
std::optional<pid_t> tmux_server() {
  const Strings fields = split(env::get("TMUX"), ",");
  if (fields.size() < 2 || !is_digits(fields[1])) return std::nullopt;
  const auto pid = static_cast<pid_t>(parse_int(fields[1]).value_or(0));
  const std::optional<std::string> name = pid > 1 ? try_read_bytes(fmt::format("/proc/{}/comm", pid)) : std::nullopt;
  if (!name || !name->starts_with("tmux")) return std::nullopt;
  return pid;
}

/// The live processes in the panes of the tmux server this program runs in, apart from this program and what
/// runs below it; none outside tmux.
std::vector<PaneProcess> pane_processes() {
  if (env::get("TMUX").empty()) return {};
  // Every pane's program is a child of the server. Until this program opens windows of its own, which only the
  // server can name, its children are read from the process table, without starting a client.
  const std::optional<pid_t> server = opened_tmux_windows ? std::nullopt : tmux_server();
  if (!server && !which("tmux")) return {};
  const std::vector<Process> processes = server ? list_descendants(*server) : list_processes();
  RunResult panes;
  if (!server) {
    panes = run_process({"tmux", "list-panes", "-a", "-F", "#{pane_pid} #{window_name}"}, {.timeout = tmux_patience});
    if (!panes.ok()) return {};
  }
  std::map<pid_t, const Process*> by_pid;
  std::multimap<pid_t, const Process*> children;
  for (const Process& process : processes) {
    by_pid[process.pid] = &process;
    if (process.state != 'Z') children.emplace(process.parent, &process);
  }
  std::set<pid_t> ours{getpid()};
  for (pid_t pid = getpid(); pid > 1 && by_pid.contains(pid); pid = by_pid[pid]->parent) ours.insert(pid);
  std::vector<PaneProcess> found;
  std::set<pid_t> seen;
  const std::function<void(pid_t, bool)> take = [&](pid_t pid, bool own) {
    const auto process = by_pid.find(pid);
    if (process == by_pid.end() || ours.contains(pid) || !seen.insert(pid).second) return;
    if (process->second->state != 'Z') found.push_back({pid, process->second->start, own});
    for (auto [at, end] = children.equal_range(pid); at != end; ++at) take(at->second->pid, own);
  };
  if (server) {
    for (auto [at, end] = children.equal_range(*server); at != end; ++at) take(at->second->pid, false);
    return found;
  }
  const std::string own_windows = fmt::format("qorvane-{}-", getpid());
  for (const std::string& line : split_lines(panes.out)) {
    const auto [pane, window] = split_once(line, " ");
    if (is_digits(pane)) take(static_cast<pid_t>(parse_int(pane).value_or(0)), window.starts_with(own_windows));
  }
  return found;
}

/// The processes in the panes of the tmux server this program runs in: all in the windows of its own
/// sub-terminals, and elsewhere those that started since the model first drove the server.
void add_tmux_panes(std::vector<pid_t>& found) {
  const int64_t since = model_tmux_since;
  if (since == 0 && !opened_tmux_windows) return;
  for (const PaneProcess& process : pane_processes()) {
    const bool model = process.own_window || (since != 0 && process.start >= since);
    if (model && !has_item(found, process.pid)) found.push_back(process.pid);
  }
}

/// The shells that the model typed into.
ProcessSet& typed_shells() {
  static ProcessSet shells;
  return shells;
}

bool typed_by_model(const Process& shell) { return typed_shells().contains(shell); }

void collect_orphans() {
  siginfo_t info{};
  // Nothing has ended that is not collected yet, which is most of the time.
  if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
  for (const Process& orphan : orphans(all_processes(), true)) waitpid(orphan.pid, nullptr, WNOHANG);
}

/// The live processes below `roots`, from one listing of them all.
std::vector<pid_t> below(const std::vector<Process>& processes, const std::vector<Process>& roots) {
  std::multimap<pid_t, pid_t> children;
  for (const Process& process : processes) {
    if (process.state != 'Z') children.emplace(process.parent, process.pid);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> level;
  for (const Process& root : roots) level.push_back(root.pid);
  while (!level.empty()) {
    std::vector<pid_t> next;
    for (const pid_t parent : level) {
      for (auto [at, end] = children.equal_range(parent); at != end; ++at) next.push_back(at->second);
    }
    found.insert(found.end(), next.begin(), next.end());
    level = std::move(next);
  }
  return found;
}

void end_model_orphans() {
  const std::vector<Process> processes = all_processes();
  std::vector<Process> doomed = orphans(processes, false);
  std::erase_if(doomed, [](const Process& orphan) { return started_by_person(orphan.start); });
  // An orphan that leads no group of its own (a shell that a subshell left) is ended alone, as its group is
  // another's: what it started is ended by name, as it would outlive it otherwise.
  const std::vector<pid_t> started = below(processes, doomed);
  const auto signal_all = [&](int number) {
    for (const Process& orphan : doomed) kill(orphan.group == orphan.pid ? -orphan.pid : orphan.pid, number);
    for (const pid_t pid : started) kill(pid, number);
  };
  signal_all(SIGTERM);
  for (const Deadline deadline(exit_grace); !deadline.expired(); usleep(10'000)) {
    collect_orphans();
    if (std::ranges::none_of(doomed, [](const Process& orphan) { return process_exists(orphan.pid); }) &&
        std::ranges::none_of(started, process_exists))
      return;
  }
  signal_all(SIGKILL);
}

}  // namespace

void become_subreaper() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return;
  static const ScopeExit watching = watch_signal(SIGCHLD, collect_orphans);
  at_exit(end_model_orphans);
}

std::vector<pid_t> model_processes() {
  const std::vector<Process> processes = all_processes();
  std::multimap<pid_t, const Process*> children;
  for (const Process& process : processes) {
    if (process.state != 'Z') children.emplace(process.parent, &process);
  }
  const auto groups = child_registry::owned();
  std::vector<pid_t> found;
  const std::function<void(pid_t)> take_below = [&](pid_t parent) {
    for (auto [at, end] = children.equal_range(parent); at != end; ++at) {
      found.push_back(at->second->pid);
      take_below(at->second->pid);
    }
  };
  std::vector<const Process*> direct;
  for (auto [at, end] = children.equal_range(getpid()); at != end; ++at) direct.push_back(at->second);
  // A child of ours that has ended while a thread of it still runs leaves its children below it for a while; they
  // come to us as orphans once it is gone, and are judged as orphans already.
  for (const Process& process : processes) {
    if (process.parent != getpid() || process.state != 'Z') continue;
    for (auto [at, end] = children.equal_range(process.pid); at != end; ++at) direct.push_back(at->second);
  }
  with_spawned_children([&](const std::function<bool(pid_t)>& spawned) {
    for (const Process* child : direct) {
      const auto group = groups.find(child->group);
      if (adopted(*child, spawned)) {
        // What a standing helper detaches (a browser's crash reporter) stays in the helper's group or session.
        const auto helper = [&](pid_t id) {
          const auto owner = groups.find(id);
          return owner != groups.end() && !model_group_kinds.contains(owner->second.kind);
        };
        if (started_by_person(child->start, true) || helper(child->group) || helper(child->session)) continue;
      } else if (group == groups.end() || !model_group_kinds.contains(group->second.kind)) {
        continue;  // a standing helper, or a short task of the program's own
      } else if (group->second.kind == child_registry::pty_shell && shell_programs.contains(child->program) &&
                 !typed_by_model(*child)) {
        if (idle_shells::ran_of_its_own(child->pid, child->start)) found.push_back(child->pid);
        take_below(child->pid);
        continue;
      }
      found.push_back(child->pid);
      take_below(child->pid);
    }
  });
  add_tmux_panes(found);
  // What a shell ran as it ended of its own accord (its idle timer) is the model's. No process of it is left to
  // stand for it, so this program's own does: it is never watched to an end.
  if (found.empty() && idle_shells::ended_of_its_own()) found.push_back(getpid());
  return found;
}

void note_panes_started_since(int64_t from) {
  if (model_tmux_since != 0 || env::get("TMUX").empty()) return;
  // A process that began in another pane while the call ran is the model's doing, whatever it called the program
  // that drove the server (a script, an interpreter, a link).
  const std::vector<PaneProcess> processes = pane_processes();
  const bool driven = std::ranges::any_of(
      processes, [&](const PaneProcess& process) { return !process.own_window && process.start >= from; });
  int64_t unset = 0;
  if (driven) model_tmux_since.compare_exchange_strong(unset, from);
}

void note_forked_here(pid_t child) { forked_here().add(child); }

void note_model_typed(pid_t shell) { typed_shells().add(shell); }

void note_tmux_window() { opened_tmux_windows = true; }

void note_model_tmux() {
  int64_t unset = 0;
  model_tmux_since.compare_exchange_strong(unset, ticks_since_boot());
}

PersonCommand::PersonCommand() {
  static std::atomic<uint64_t> last_id = 0;
  id_ = ++last_id;
  auto spans = person_commands();
  if (spans->size() >= kept_person_commands) spans->erase(spans->begin());
  spans->push_back({.id = id_, .from = ticks_since_boot()});
}

void person_command_in_model_shell() {
  for (Span& span : *person_commands())
    if (span.to == 0) span.in_model_shell = true;
}

PersonCommand::~PersonCommand() {
  auto spans = person_commands();
  const auto span = std::ranges::find(*spans, id_, &Span::id);
  if (span != spans->end()) span->to = ticks_since_boot() + 1;
}

}  // namespace qorvane::terminal::descendants
