#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "base/clock.hpp"
#include "base/process.hpp"
#include "terminal/process_table.hpp"

/// What a sub-terminal leaves running once it is closed: a job that ignores the hang-up (`nohup`, a trap), one that
/// left the terminal's group or session (`setsid`, a double fork). The terminal's first process is started as the
/// child subreaper of what runs there (`keeping_descendants`), so nothing that detaches itself leaves its tree while
/// it runs.
namespace qorvane::terminal {

/// The live processes of the terminal whose first process is `root`, started at `start` (clock ticks since boot): all
/// below it while it runs, and every member of its session and of the groups found so, which an ended `root` leaves
/// behind. Never this program or what lies above it.
std::vector<ProcessRecord> what_runs_in(pid_t root, int64_t start);

/// Ends them together: SIGTERM to each that still is what it was, then SIGKILL to what is left after `grace`.
void end_together(const std::vector<ProcessRecord>& processes, Seconds grace);

/// Waits until `deadline` for the group that `leader` leads (it began at `start`) to end once it was asked to: for
/// the leader, then for the members it left. A listing of the group reads every process's record, which on a busy
/// machine takes longer than a poll, so it is read only while time is left, and what is left at the deadline is
/// killed without another look (a group that has ended takes the signal as nothing, and its number is no
/// stranger's while the leader's is free). Returns whether the group ended in time.
bool kill_group_at(const Child& leader, int64_t start, const Deadline& deadline);

/// What the closing of a sub-terminal gives what is left there, as the applications' groups are given.
inline constexpr Seconds leftover_grace = 1s;

}  // namespace qorvane::terminal
