#include "terminal/driven_instance.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <set>

#include "base/data.hpp"
#include "base/env.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "foundation/paths.hpp"
#include "net/peer_owner.hpp"
#include "terminal/child_registry.hpp"
#include "terminal/process_table.hpp"

namespace qorvane::terminal {
namespace {

constexpr int most_ancestors = 64;
constexpr Seconds tmux_patience = 2s;

std::atomic<bool> marked_at_launch = false;

std::vector<pid_t> ancestors(pid_t of = ::getpid()) {
  std::vector<pid_t> chain;
  const auto first = of == ::getpid() ? std::optional<ProcessStat>(ProcessStat{.parent = getppid()}) : process_stat(of);
  for (pid_t pid = first ? first->parent : 0; pid > 1 && chain.size() < most_ancestors;) {
    chain.push_back(pid);
    const auto stat = process_stat(pid);
    if (!stat) break;
    pid = stat->parent;
  }
  return chain;
}

}  // namespace

bool runs_this_program(pid_t pid) {
  const std::string exe = fmt::format("/proc/{}/exe", pid);
  struct stat own{};
  struct stat other{};
  if (::stat("/proc/self/exe", &own) == 0 && ::stat(exe.c_str(), &other) == 0 && own.st_dev == other.st_dev &&
      own.st_ino == other.st_ino) {
    return true;
  }
  // An instance that an update has replaced runs a file that is gone: its path still names it.
  const Path target = executable_of(pid);
  return !target.empty() &&
         is_one_of(target.filename().native(), {"qorvane-cli", executable_path().filename().native()});
}

namespace {

/// Every home whose instances may have started us: the one we were given and the default one.
std::set<Path> run_directories() {
  std::set<Path> homes{foundation::root_home(), foundation::active_home(), user_home() / ".qorvane"};
  for (const Path& home : std::set(homes)) {
    for (const Path& account : list_dir(home / "accounts")) homes.insert(account);
  }
  std::set<Path> directories;
  for (const Path& home : homes) directories.insert(home / "run");
  return directories;
}

bool in_recorded_group(const std::vector<pid_t>& chain) {
  std::set<pid_t> groups;
  for (const Path& directory : run_directories()) {
    for (const auto& [pgid, group] : child_registry::recorded_by_running_instances(directory)) groups.insert(pgid);
  }
  if (groups.empty()) return false;
  return std::ranges::any_of(chain, [&](pid_t pid) {
    const auto stat = process_stat(pid);
    return groups.contains(pid) || (stat && groups.contains(stat->group));
  });
}

/// The first processes of the panes of the windows that a running instance opened (`qorvane-<pid>-…`).
std::set<pid_t> sub_terminal_panes() {
  std::set<pid_t> panes;
  if (!which("tmux")) return panes;
  const RunResult listed =
      run_process({"tmux", "list-panes", "-a", "-F", "#{pane_pid} #{window_name}"}, {.timeout = tmux_patience});
  if (!listed.ok()) return panes;
  for (const std::string& line : split_lines(listed.out)) {
    const auto [pane, window] = split_once(line, " ");
    const Strings parts = split(window, "-");
    if (parts.size() < 3 || parts[0] != "qorvane" || !is_digits(parts[1])) continue;
    const auto owner = static_cast<pid_t>(parse_int(parts[1]).value_or(0));
    if (owner > 1 && start_ticks(owner) && is_digits(pane))
      panes.insert(static_cast<pid_t>(parse_int(pane).value_or(0)));
  }
  return panes;
}

/// Every group that one of `instances` recorded, with its kind.
std::map<pid_t, child_registry::OwnedGroup> recorded_groups(const std::set<pid_t>& instances) {
  std::map<pid_t, child_registry::OwnedGroup> groups = child_registry::owned();
  for (const pid_t instance : instances) groups.merge(child_registry::recorded_by(instance));
  return groups;
}

bool agent_kind(const std::string& kind) { return kind == "shell" || kind == child_registry::pty_shell; }

/// The helpers whose every connection an agent chooses: a browser loads what the model asks for, and an MCP
/// server's tools take the model's arguments.
bool agents_helper(const std::string& kind) { return kind == "browser" || kind == "mcp-server"; }

/// What one reading of the process table tells of the processes that may be on the other end of a door.
struct ProcessesBelow {
  std::vector<pid_t> driven;     ///< what an agent may drive (`peer_driven_by_agent`)
  std::vector<pid_t> instances;  ///< the product's own processes
  std::vector<pid_t> helpers;    ///< the helpers of theirs that reach out where a model asks
};

/// Which of the processes that run this program are instances of their own. A copy that leads a group of its own
/// right below an instance, a group that instance did not record, runs this program for a model's code (a lab
/// candidate's tests) or is what a model's command detached; and what such a copy forks or starts is no instance
/// either, nor does a ledger of its own make it one.
class InstanceJudge {
 public:
  InstanceJudge(std::set<pid_t> trusted, std::set<pid_t> copies, const std::map<pid_t, const ProcessRecord*>& by_pid)
      : trusted_(std::move(trusted)), copies_(std::move(copies)), by_pid_(by_pid) {}

  bool is_instance(pid_t pid) {
    if (trusted_.contains(pid)) return true;
    if (const auto known = judged_.find(pid); known != judged_.end()) return known->second;
    judged_[pid] = false;  // a table read while it changes may hold a loop
    const bool instance = judge(pid);
    judged_[pid] = instance;
    return instance;
  }

 private:
  bool judge(pid_t pid) {
    const auto process = by_pid_.find(pid);
    if (process == by_pid_.end()) return true;  // no instance runs above it
    const ProcessRecord& copy = *process->second;
    pid_t above = copy.parent;
    for (int steps = 0; !trusted_.contains(above) && !copies_.contains(above); ++steps) {
      const auto parent = by_pid_.find(above);
      if (parent == by_pid_.end() || steps == most_ancestors) return true;
      above = parent->second->parent;
    }
    if (!is_instance(above)) return false;
    return above != copy.parent || copy.group != copy.pid || child_registry::recorded_by(above).contains(copy.pid);
  }

  std::set<pid_t> trusted_;
  std::set<pid_t> copies_;
  const std::map<pid_t, const ProcessRecord*>& by_pid_;
  std::map<pid_t, bool> judged_;
};

ProcessesBelow processes_below() {
  // Only what runs below an instance can be driven, and every instance that starts anything keeps a ledger: the
  // trees below them are read, not the whole process table. The instance that runs this one in a terminal of its
  // own may keep its ledger under another home.
  std::set<pid_t> trusted{::getpid()};
  std::ranges::copy_if(ancestors(), std::inserter(trusted, trusted.end()), runs_this_program);
  std::set<pid_t> roots = trusted;
  for (const Path& directory : run_directories())
    std::ranges::copy(child_registry::running_instances(directory), std::inserter(roots, roots.end()));
  std::vector<ProcessRecord> processes;
  std::set<pid_t> seen;
  for (const pid_t root : roots) {
    for (ProcessRecord& process : list_descendants(root)) {
      if (seen.insert(process.pid).second) processes.push_back(std::move(process));
    }
  }
  std::map<pid_t, const ProcessRecord*> by_pid;
  std::set<pid_t> copies;  ///< the processes that run this program, ledgers' owners among them
  const std::string own = executable_path().filename().string().substr(0, 15);
  for (const ProcessRecord& process : processes) {
    by_pid.emplace(process.pid, &process);
    if ((process.program == own || process.program == "qorvane-cli") && runs_this_executable(process.pid))
      copies.insert(process.pid);
  }
  for (const pid_t root : roots) {
    if (!trusted.contains(root) && runs_this_executable(root)) copies.insert(root);
  }
  InstanceJudge judge(trusted, copies, by_pid);
  std::set<pid_t> instances;
  std::ranges::copy_if(copies, std::inserter(instances, instances.end()),
                       [&](pid_t pid) { return judge.is_instance(pid); });
  instances.merge(trusted);
  std::optional<std::map<pid_t, child_registry::OwnedGroup>> groups;
  ProcessesBelow found;
  // The product's own processes; a test's program that hosts a door of the product's is its page's stand-in.
  std::ranges::copy_if(instances, std::back_inserter(found.instances),
                       [](pid_t pid) { return executable_of(pid).filename() == "qorvane-cli"; });
  for (const ProcessRecord& process : processes) {
    if (instances.contains(process.pid)) continue;
    std::vector<const ProcessRecord*> below{&process};  ///< it and its ancestors under the nearest instance
    while (below.size() < most_ancestors && !instances.contains(below.back()->parent)) {
      const auto parent = by_pid.find(below.back()->parent);
      if (parent == by_pid.end()) break;
      below.push_back(parent->second);
    }
    if (!instances.contains(below.back()->parent)) continue;  // no instance runs above it
    if (!groups) groups = recorded_groups(instances);
    const auto in_group_of = [&](const auto& kind_rule) {
      return std::ranges::any_of(below, [&](const ProcessRecord* each) {
        const auto group = groups->find(each->group);
        return group != groups->end() && kind_rule(group->second.kind);
      });
    };
    if (in_group_of(agent_kind) || !groups->contains(below.back()->group)) {
      found.driven.push_back(process.pid);
    } else if (in_group_of(agents_helper)) {
      found.helpers.push_back(process.pid);
    }
  }
  return found;
}

bool held_by_any(uint64_t inode, const std::vector<pid_t>& processes) {
  return std::ranges::any_of(processes, [&](pid_t pid) { return net::process_holds_socket(pid, inode); });
}

}  // namespace

bool peer_driven_by_agent(int socket) {
  const std::optional<uint64_t> inode = net::peer_inode(socket);
  if (!inode) return false;  // not a peer on this machine, which the door's own check has refused
  return held_by_any(*inode, processes_below().driven);
}

PeerStanding peer_standing(int socket) {
  const std::optional<uint64_t> inode = net::peer_inode(socket);
  if (!inode) return PeerStanding::beyond;
  const ProcessesBelow below = processes_below();
  if (held_by_any(*inode, below.driven)) return PeerStanding::driven;
  if (held_by_any(*inode, below.helpers)) return PeerStanding::helper;
  if (held_by_any(*inode, below.instances)) return PeerStanding::instance;
  return PeerStanding::beyond;
}

void mark_descendants() {
  marked_at_launch = env::find(agent_mark_variable).has_value();
  env::set(agent_mark_variable, "1");
}

bool launched_with_mark() { return marked_at_launch; }

bool process_driven_by_agent(pid_t pid) {
  if (pid == ::getpid()) return started_by_agent();
  // A process that has gone tells nothing of whose it was.
  if (!start_ticks(pid)) return true;
  const std::string environment =
      try_read_bytes(fmt::format("/proc/{}/environ", pid), 1 << 20).value_or(std::string(1, '\0'));
  if (contains(std::string(1, '\0') + environment, fmt::format("{}{}=", '\0', agent_mark_variable))) return true;
  std::vector<pid_t> chain = ancestors(pid);
  if (std::ranges::any_of(chain, runs_this_program)) return true;
  chain.insert(chain.begin(), pid);
  if (in_recorded_group(chain)) return true;
  const std::set<pid_t> panes = sub_terminal_panes();
  return std::ranges::any_of(chain, [&](pid_t each) { return panes.contains(each); });
}

bool started_by_agent() {
  if (marked_at_launch) return true;
  const std::vector<pid_t> chain = ancestors();
  if (std::ranges::any_of(chain, runs_this_program) || in_recorded_group(chain)) return true;
  const std::set<pid_t> panes = sub_terminal_panes();
  return std::ranges::any_of(chain, [&](pid_t pid) { return panes.contains(pid); });
}

}  // namespace qorvane::terminal
