#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "tools/coordination/registration.hpp"

namespace qorvane::tools {

/// The actor under which the local web bridge reads and writes.
inline constexpr std::string_view ombrel_bridge_actor = "ombrel:bridge";

/// A digest of a file's identity and, up to 256 KiB, its content. Empty when there is no such file.
std::string file_etag(const Path& path);

/// Keeps instances that share a working directory from overwriting each other's changes: it remembers
/// each file as it was read, and objects to a write when the file is no longer that.
///
/// The write log, the scans after shell commands and the checks of edits wait for a second instance or an
/// in-process actor; the agent loop's own fingerprints are kept from the start, so that a whole-file write never
/// lands over a change it has not seen, whoever made it. An empty `actor` is this process's own agent loop. Safe
/// from any thread, and never throws.
class PeerCoordinator {
 public:
  explicit PeerCoordinator(std::string instance_id);

  void register_instance(const Path& cwd);
  void unregister();
  /// Called at every agent step: sends the heartbeat and looks for peers. Returns `enabled()`.
  bool maybe_update();
  bool enabled() const { return enabled_; }

  /// True when the file differs from what this actor last read.
  bool note_read(const Path& path, std::string_view actor = {});
  /// Fails with the reason why a write must be refused. Only while there is company.
  Outcome check_unchanged(const Path& path, std::string_view actor = {});
  /// The same for a write of the whole file by the agent loop, alone or not: it would replace a change made
  /// since the loop last read the file.
  Outcome check_unchanged_since_read(const Path& path);
  /// Whether the agent loop, keeping fingerprints, has never read or written the file.
  bool never_seen(const Path& path);
  /// Accepts the file as it now is as the actor's own work.
  void note_write(const Path& path, std::string_view actor = {});
  /// Appends to the day's write log, by which a change can be attributed.
  void log_write(const Path& path, std::string_view op, std::string_view actor = {});
  /// The files read earlier that a shell command has rewritten, each reported once.
  Strings note_shell_change(std::string_view command, size_t limit = 40);

  void attach_actor(std::string_view actor);
  void detach_actor(std::string_view actor);

 private:
  struct Key {
    std::string actor;
    std::string path;
    auto operator<=>(const Key&) const = default;
  };
  struct Seen {
    std::optional<FileStamp> stamp;
    std::string etag;
  };

  Key key_of(const Path& path, std::string_view actor) const;
  /// Returns the etag that was stored before.
  std::string remember(const Key& key, Seen seen);
  Strings changed_since_read(size_t limit);

  /// Whether fingerprints are kept for that actor: its own always, other actors' while there is company.
  bool tracks(const Key& key);
  /// Fails when the file is no longer what the key last saw.
  Outcome check_seen(const Key& key);

  // These two need the lock held.
  bool forced_off();
  /// Switches tracking on while there is a peer or an actor, and otherwise off, forgetting everything.
  void follow_company();

  const std::string instance_id_;
  std::atomic<bool> enabled_ = false;
  std::mutex mutex_;
  Registration registration_;
  std::optional<bool> forced_off_;
  std::optional<TimePoint> last_scan_;
  std::set<std::string> actors_;
  std::map<Key, Seen> seen_;
  std::deque<Key> order_;
};

PeerCoordinator& get_coord();

/// Start-up: registers this instance and has the registration and all leases dropped at exit.
/// A top-level instance also collects, in the background, what dead instances left.
void start_coordination(const Path& cwd, bool top_level);

}  // namespace qorvane::tools
