#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"

/// The process groups this program has started, kept in memory and in a ledger under the account's
/// `run/` directory, so that they end with the program or, after a crash, at the next start.
/// A process is always named by boot, id and start time: an id alone may have been reused.
namespace qorvane::terminal::child_registry {

/// The kind of everything that runs on a pseudo-terminal of ours.
inline constexpr const char* pty_shell = "pty-shell";

/// A sub-terminal's window of a tmux server, which is closed once what runs there has ended.
struct TmuxWindow {
  std::string server;  ///< the server's socket
  std::string name;
  bool operator==(const TmuxWindow&) const = default;
};

struct OwnedGroup {
  int64_t start = 0;  ///< the leader's start, in clock ticks since boot
  std::string kind;
  /// A sub-terminal's: what is left of its session goes with it, as when the terminal is closed.
  bool whole_session = false;
  /// Kept until it is unregistered, whether anything runs there or not.
  std::optional<TmuxWindow> window;
};

/// The environment variable that marks a group started under a claim.
inline constexpr const char* claim_variable = "QORVANE_GROUP_CLAIM";

/// Taken before a group is started, and put into its environment as `claim_variable`: should the program die
/// before the group is registered, the next start's sweep finds it by its environment. Withdrawn when it
/// goes out of scope.
class Claim {
 public:
  explicit Claim(const std::string& kind);
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim();

  const std::string& token() const { return token_; }

 private:
  std::string token_;
};

/// Records the group that `pgid` leads, in the place of `claim` if one was taken. Our own group and a leader
/// that has ended are ignored. The first call arranges for `kill_all` on every way out of the program.
void register_group(pid_t pgid, const std::string& kind, const Claim* claim = nullptr, bool whole_session = false);
/// Records the sub-terminal in `window`, whose pane's first process is `pane`, as a whole session.
void register_window(pid_t pane, TmuxWindow window);
/// The owner has ended the group itself, or the group is meant to outlive the program.
void unregister_group(pid_t pgid);
std::map<pid_t, OwnedGroup> owned();

/// The groups that the running instances whose ledgers lie in `run_directory` have recorded, this
/// one's included. A ledger whose owner has ended names nothing. Each is read from what its instance wrote, never
/// from its ledger, which any process of the account can rewrite.
std::map<pid_t, OwnedGroup> recorded_by_running_instances(const Path& run_directory);
/// The groups that a running process that runs this program records, this one included; none for any other.
std::map<pid_t, OwnedGroup> recorded_by(pid_t instance);
/// The running instances whose ledgers lie in `run_directory`.
std::vector<pid_t> running_instances(const Path& run_directory);

/// Ends every recorded group, with SIGKILL after `grace`. Returns how many were still running.
int kill_all(Seconds grace = 1s);
/// The start-up sweep: ends the groups of earlier instances that died without cleaning up.
/// Returns how many it ended. Never throws.
int reap_dead_owners(Seconds grace = 2s);

}  // namespace qorvane::terminal::child_registry
