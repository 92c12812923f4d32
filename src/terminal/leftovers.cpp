#include "terminal/leftovers.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <set>

#include "base/event.hpp"

namespace qorvane::terminal {
namespace {

constexpr auto poll_interval = 20ms;

/// Whether the process is still the one that was found: a reused id, or a zombie, is not.
bool still_runs(const ProcessRecord& process) { return start_ticks(process.pid) == process.start; }

}  // namespace

std::vector<ProcessRecord> what_runs_in(pid_t root, int64_t start) {
  if (root <= 1 || root == getpid() || start <= 0) return {};
  std::map<pid_t, ProcessRecord> by_pid;
  std::multimap<pid_t, pid_t> children;
  for (ProcessRecord& process : list_processes()) {
    if (process.state == 'Z') continue;
    children.emplace(process.parent, process.pid);
    by_pid.emplace(process.pid, std::move(process));
  }
  std::set<pid_t> spared{getpid()};
  for (auto at = by_pid.find(getpid()); at != by_pid.end(); at = by_pid.find(at->second.parent)) {
    if (!spared.insert(at->second.parent).second) break;
  }
  std::set<pid_t> found;
  std::vector<pid_t> unwalked;
  // Ids are given out anew, so only what began since the terminal's first process can be its own.
  const auto take = [&](pid_t pid) {
    const auto at = by_pid.find(pid);
    if (at == by_pid.end() || at->second.start < start || spared.contains(pid) || !found.insert(pid).second)
      return false;
    unwalked.push_back(pid);
    return true;
  };
  if (const auto first = by_pid.find(root); first != by_pid.end() && first->second.start == start) take(root);
  // The kernel gives no process the id of a session or group that still has members, so those that carry the
  // terminal's session, or a group found so, are its own whoever their parent is now; and so is all below them,
  // such as what the keeper of an ended first process keeps.
  for (bool grew = true; grew;) {
    while (!unwalked.empty()) {
      const pid_t parent = unwalked.back();
      unwalked.pop_back();
      for (auto [at, end] = children.equal_range(parent); at != end; ++at) take(at->second);
    }
    std::set<pid_t> groups{root};
    for (const pid_t pid : found) groups.insert(by_pid.at(pid).group);
    groups.erase(getpgrp());
    grew = false;
    for (const auto& [pid, process] : by_pid) {
      if (process.session == root || groups.contains(process.group)) grew = take(pid) || grew;
    }
  }
  std::vector<ProcessRecord> processes;
  for (const pid_t pid : found) processes.push_back(by_pid.at(pid));
  return processes;
}

void end_together(const std::vector<ProcessRecord>& processes, Seconds grace) {
  const auto any_left = [&] { return std::ranges::any_of(processes, still_runs); };
  const auto signal_all = [&](int number) {
    for (const ProcessRecord& process : processes)
      if (still_runs(process)) ::kill(process.pid, number);
  };
  if (!any_left()) return;
  signal_all(SIGTERM);
  for (const Deadline deadline(grace); any_left() && !deadline.expired();) sleep_for(poll_interval);
  signal_all(SIGKILL);
}

bool kill_group_at(const Child& leader, int64_t start, const Deadline& deadline) {
  if (leader.wait(deadline.remaining())) {
    for (; !deadline.expired(); sleep_for(std::min<Seconds>(poll_interval, deadline.remaining()))) {
      if (group_members(leader.pid(), start).empty()) return true;
    }
  }
  leader.signal(SIGKILL);
  return false;
}

}  // namespace qorvane::terminal
