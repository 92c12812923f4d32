#pragma once

#include <sys/types.h>

#include <string_view>

/// Tells an instance that an agent may drive apart from one a person started: a nested instance in a
/// sub-terminal, or any descendant of a shell, session or job that this program runs (term0's shell
/// included, since the user's typed commands share it). Such an instance must not widen what a model
/// may do, whatever its input says.
namespace qorvane::terminal {

/// Whether the process runs this program: the same executable file, or another build under the program's name.
bool runs_this_program(pid_t pid);

/// Put into the environment of everything this program starts, tmux windows included.
inline constexpr const char* agent_mark_variable = "QORVANE_AGENT_DRIVEN";

/// Called once at start-up, before anything is started: notes whether the mark came with the
/// environment, and then sets it for every process started from here.
void mark_descendants();
/// Whether the mark came with the environment this process was started with, so that a restart in
/// place passes on no mark that it did not get.
bool launched_with_mark();

/// Whether an agent may be driving this instance: the mark came with it, or one of its ancestors runs
/// this program, is in a process group that a running instance has recorded under its `run/`, or is
/// the first process of the pane of a sub-terminal that an instance opened. A process that detaches
/// itself (`setsid`, a double fork, a window the program did not make) is beyond this.
bool started_by_agent();

/// Whether an agent may drive the process `pid`, as `started_by_agent` tells it of this one: the mark came with its
/// environment, one of its ancestors runs this program, it or one of them is in a group that a running instance
/// recorded, or is the first process of a sub-terminal's pane. A process that has gone counts as driven, since
/// nothing tells whose it was.
bool process_driven_by_agent(pid_t pid);

/// Whether the process at the other end of the loopback connection `socket` may be driven by an agent, so that a
/// door which serves a person or another instance (a page's bridge, an adoption endpoint) must not serve it,
/// whatever credential it shows: below the nearest process that runs this program, one of its ancestors is in a
/// group that a running instance recorded for its shells or pseudo-terminals, or the first of them is in no group
/// that one recorded at all (an orphan it adopted). An instance itself, a helper it started (a hosted application,
/// a browser) and a process that no instance runs above are not. A process beyond the program (a window the
/// program did not make, a daemon another program started) is beyond this too.
bool peer_driven_by_agent(int socket);

enum class PeerStanding {
  beyond,    ///< no instance runs above it, or it is a helper that serves a person (a hosted application)
  driven,    ///< `peer_driven_by_agent`
  instance,  ///< a process of the product itself
  helper,    ///< a browser or an MCP server that an instance started, which reach out where a model asks
};
/// Where the process at the other end of the loopback connection `socket` stands, from one reading of the process
/// table. What an instance or its helpers connect with may carry a model's choice (a fetch, a page's requests
/// through the browser's proxy, an MCP tool's address or code): a door that serves only a person's page and the
/// application's server (the bridge) serves none but `beyond`, and one that serves other instances (an adoption
/// endpoint) no helper either.
PeerStanding peer_standing(int socket);

}  // namespace qorvane::terminal
