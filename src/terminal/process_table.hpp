#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// Readers of `/proc`. Where there is none, every process reads as absent.
namespace qorvane::terminal {

struct ProcessStat {
  pid_t parent = 0;
  pid_t group = 0;
  int64_t start = 0;  ///< clock ticks since boot
};

/// A process as its status file gives it, a zombie included.
struct ProcessRecord {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  int64_t start = 0;  ///< clock ticks since boot
  char state = '?';   ///< 'Z' for a zombie
  std::string program;
};

/// Every process of the machine, each read into a buffer of its own.
std::vector<ProcessRecord> list_processes();
/// The processes below `root` (itself not included), zombies too. Reads only those below it where the kernel lists
/// each thread's children, again until two readings agree, so that what moves up while it reads is not missed; reads
/// every process where the kernel keeps no such lists.
std::vector<ProcessRecord> list_descendants(pid_t root);
/// No value for a process that has ended, a zombie included. Takes no lock and does not allocate.
std::optional<ProcessStat> process_stat(pid_t pid);
std::optional<int64_t> start_ticks(pid_t pid);
/// Now, in the clock ticks since boot in which process start times are given.
int64_t ticks_since_boot();
/// The time of the last boot in seconds since 1970; 0 when unknown.
int64_t boot_id();
/// The live processes of a group that are no older than its leader.
std::vector<pid_t> group_members(pid_t pgid, int64_t leader_start = 0);
/// Runs our very executable file: the same file, or the file at our path where one of the two runs it from before an
/// update replaced it. A name proves nothing, since any program can be copied under it.
bool runs_this_executable(pid_t pid);

/// What a process is blocked on, as far as its terminal goes.
enum class TerminalWait {
  none,     ///< it runs, or waits for something else (a child, a pipe, a file)
  read,     ///< it reads its terminal
  watches,  ///< it waits on descriptors that include its terminal, as a line editor waits for a key
  unknown,  ///< the kernel does not show this program what the process is blocked in
};
TerminalWait terminal_wait(pid_t pid);

/// Where a blocked process waits in a call: the call, and the stack and instruction pointers it was made from. A
/// process found at the same spot again waits at the same place of its code, with the same calls above it.
struct BlockedSpot {
  int64_t call = -1;
  uint64_t stack = 0;
  uint64_t instruction = 0;
  bool operator==(const BlockedSpot&) const = default;
};
/// No value while it runs, outside a call, or where the kernel does not show this program where it waits.
std::optional<BlockedSpot> blocked_spot(pid_t pid);

/// What tells one program image of a process from the next it replaces itself with (`exec`): where the kernel put the
/// new image's stack, which it chooses at random for each. No value where the kernel hides it, or once the process has
/// ended.
std::optional<uint64_t> image_mark(pid_t pid);

/// How much a process has run: its time on a processor, and how often it was scheduled. It stays the same while the
/// process sleeps, whatever wakes it then. No value once it has ended, or where the kernel keeps no count.
struct RunCount {
  uint64_t ran_ns = 0;
  uint64_t slices = 0;
  bool operator==(const RunCount&) const = default;
};
std::optional<RunCount> run_count(pid_t pid);

}  // namespace qorvane::terminal
