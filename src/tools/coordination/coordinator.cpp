/*
 * Notices when a file has changed since an actor last read it, so that a caller can hold back a
 * write over someone else's change. Reads and writes store a fingerprint under the actor and the
 * resolved path, and the checks compare it with the file as it is now. Coordination is on while
 * another actor is attached or at least two instances are live, and the setting can force it off;
 * this instance's own fingerprints are kept even when it is alone. `seen_` holds the fingerprints
 * and `order_` their age, so both must change together under `mutex_`.
 */
#include "tools/coordination/coordinator.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/exit.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "foundation/identity.hpp"
#include "foundation/paths.hpp"
#include "foundation/runtime_config.hpp"
#include "tools/coordination/leases.hpp"
#include "tools/coordination/stale_state.hpp"

namespace qorvane::tools {
namespace {

constexpr Seconds instance_scan_interval = 5s;
// Shared by all actors, not granted to each.
constexpr size_t max_fingerprints = 2000;
/// Up to this size the content counts too: two writes within one time-stamp tick must still differ.
constexpr off_t etag_content_cap = 256 * 1024;
constexpr size_t max_log_entry_chars = 65'536;
constexpr double write_log_retention_seconds = 3 * 86'400;
constexpr size_t logged_command_chars = 60;
constexpr const char* log_date_format = "%Y%m%d";

/// By name, as appending refreshes a file's modification time.
void prune_write_logs(const Path& directory) {
  // Year, month and day with fixed widths sort as text in the order of time, so names can be
  // compared directly. The cutoff day itself stays: on the 10th the file of the 7th is kept and
  // that of the 6th goes.
  const std::string cutoff = format_local(log_date_format, unix_time() - write_log_retention_seconds);
  for (const Path& file : list_dir(directory)) {
    const std::string date = file.stem();
    if (file.extension() == ".jsonl" && date.size() == cutoff.size() && is_digits(date) && date < cutoff) {
      remove_file(file);
    }
  }
}

}  // namespace

// Empty when the file cannot be examined, as when it is missing. The modification time counts, so
// writing the same bytes again usually gives a new etag too.
std::string file_etag(const Path& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return {};
  const int64_t mtime_ns = status.st_mtim.tv_sec * 1'000'000'000 + status.st_mtim.tv_nsec;
  // The zero bytes keep neighbouring numbers apart: device 1 with inode 23 must not read like
  // device 12 with inode 3.
  std::string identity = fmt::format("{1}{0}{2}{0}{3}{0}{4}{0}{5}{0}", '\0', status.st_dev, status.st_ino,
                                     status.st_mode, status.st_size, mtime_ns);
  if (S_ISREG(status.st_mode) && status.st_size <= etag_content_cap) identity += try_read_bytes(path).value_or("");
  return sha256_hex(identity);
}

PeerCoordinator::PeerCoordinator(std::string instance_id)
    : instance_id_(std::move(instance_id)), registration_(instance_id_) {}

void PeerCoordinator::register_instance(const Path& cwd) {
  const std::lock_guard lock(mutex_);
  registration_.create(cwd);
}

void PeerCoordinator::unregister() {
  const std::lock_guard lock(mutex_);
  registration_.remove();
}

bool PeerCoordinator::maybe_update() {
  const std::lock_guard lock(mutex_);
  if (forced_off()) return false;
  registration_.heartbeat();
  // The first call scans at once; later ones reuse the answer until the interval has passed,
  // though each still sends the heartbeat.
  if (!last_scan_ || elapsed_since(*last_scan_) >= instance_scan_interval) {
    last_scan_ = Clock::now();
    follow_company();
  }
  return enabled_;
}

bool PeerCoordinator::note_read(const Path& path, std::string_view actor) {
  const Key key = key_of(path, actor);
  if (!tracks(key)) return false;
  // The stamp is taken before the etag. In the other order, a write between the two would leave a
  // new stamp beside an old etag, and `changed_since_read` would pass over the file.
  const Seen now{.stamp = file_stamp(key.path), .etag = file_etag(key.path)};
  const std::string previous = remember(key, now);
  // True only if an earlier fingerprint exists and differs; a first read, or one after the file
  // was recorded as missing, gives false.
  return !previous.empty() && previous != now.etag;
}

Outcome PeerCoordinator::check_unchanged(const Path& path, std::string_view actor) {
  // With coordination off this passes at once, whereas `check_unchanged_since_read` still compares
  // this instance's own reads unless the setting forces everything off.
  if (!enabled_) return Outcome::success();
  return check_seen(key_of(path, actor));
}

Outcome PeerCoordinator::check_unchanged_since_read(const Path& path) {
  const Key key = key_of(path, {});
  return tracks(key) ? check_seen(key) : Outcome::success();
}

// A file whose fingerprint was pushed out by newer ones counts as never seen again. One that was
// noted while missing counts as seen.
bool PeerCoordinator::never_seen(const Path& path) {
  const Key key = key_of(path, {});
  if (!tracks(key)) return false;
  const std::lock_guard lock(mutex_);
  return !seen_.contains(key);
}

bool PeerCoordinator::tracks(const Key& key) {
  const std::lock_guard lock(mutex_);
  return !forced_off() && (enabled_ || key.actor == instance_id_);
}

Outcome PeerCoordinator::check_seen(const Key& key) {
  // Worked out before the lock is taken, so that reading the content does not hold up other
  // callers. If the file has been deleted since, this is empty, differs from the recorded etag and
  // fails the check.
  const std::string now = file_etag(key.path);
  const std::lock_guard lock(mutex_);
  const auto seen = seen_.find(key);
  if (seen == seen_.end() || seen->second.etag.empty() || seen->second.etag == now) return Outcome::success();
  return Outcome::failure(
      "file changed since it was last read here (another instance, process or attached client modified it) — "
      "re-read and retry");
}

// Records the file as this actor left it, so that its own write does not fail its next check.
void PeerCoordinator::note_write(const Path& path, std::string_view actor) { note_read(path, actor); }

void PeerCoordinator::log_write(const Path& path, std::string_view op, std::string_view actor) {
  if (!enabled_) return;
  const std::string entry = Json::object({{"t", unix_time()},
                                          {"instance_id", instance_id_},
                                          {"actor", or_default(actor, instance_id_)},
                                          {"pid", ::getpid()},
                                          {"path", path.native()},
                                          {"etag", file_etag(path)},
                                          {"op", op}})
                                .compact();
  // An oversized entry is left out whole, as a shortened one would no longer be valid JSON.
  if (char_count(entry) > max_log_entry_chars) return;
  const std::lock_guard lock(mutex_);
  const Path directory = foundation::writes_dir() / registration_.directory_hash();
  best_effort("append to the write log", [&] {
    make_dirs(directory, 0700);
    append_bytes(directory / (format_local(log_date_format) + ".jsonl"), entry + "\n");
    prune_write_logs(directory);
  });
}

Strings PeerCoordinator::note_shell_change(std::string_view command, size_t limit) {
  if (!enabled_) return {};
  const Strings changed = changed_since_read(limit);
  // `changed_since_read` has released the mutex by now, and `log_write` takes it for itself.
  for (const std::string& path : changed) log_write(path, "shell:" + first_chars(command, logged_command_chars));
  return changed;
}

Strings PeerCoordinator::changed_since_read(size_t limit) {
  const std::lock_guard lock(mutex_);
  Strings changed;
  for (const Key& key : order_) {
    // Stops before the next stamp is touched, so what lies beyond the limit is not lost: with a
    // limit of 2 and three changed files, the third is reported by the next call.
    if (changed.size() >= limit) break;
    if (key.actor != instance_id_) continue;
    // The etag stays as it was read, so that a write is refused until the file is read again.
    Seen& seen = seen_.at(key);
    const auto stamp = file_stamp(key.path);
    // The stamp is replaced even when nothing is reported, so one change is reported once. The
    // file is hashed only if its stamp moved.
    if (std::exchange(seen.stamp, stamp) != stamp && file_etag(key.path) != seen.etag) changed.push_back(key.path);
  }
  return changed;
}

void PeerCoordinator::attach_actor(std::string_view actor) {
  // The instance itself must not be listed as an actor, or it would count as its own company.
  if (actor.empty() || actor == instance_id_) return;
  const std::lock_guard lock(mutex_);
  actors_.emplace(actor);
  if (!forced_off()) enabled_ = true;
}

void PeerCoordinator::detach_actor(std::string_view actor) {
  const std::lock_guard lock(mutex_);
  actors_.erase(std::string(actor));
  std::erase_if(seen_, [&](const auto& entry) { return entry.first.actor == actor; });
  std::erase_if(order_, [&](const Key& key) { return key.actor == actor; });
  // `follow_company` does not look at the setting, so calling it while coordination is off could
  // switch on what was forced off.
  if (enabled_) follow_company();
}

PeerCoordinator::Key PeerCoordinator::key_of(const Path& path, std::string_view actor) const {
  // Resolving the path lets a file reached through a symbolic link share the fingerprint of its
  // target.
  return {or_default(actor, instance_id_), real_path(path)};
}

std::string PeerCoordinator::remember(const Key& key, Seen seen) {
  const std::lock_guard lock(mutex_);
  // A repeated read keeps the key's old place, so the file first recorded longest ago goes first,
  // however recently it was read. The 2001st key pushes out the front one.
  if (!seen_.contains(key)) order_.push_back(key);
  if (order_.size() > max_fingerprints) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return std::exchange(seen_[key], std::move(seen)).etag;
}

bool PeerCoordinator::forced_off() {
  // Read once and then kept, so a later change of the setting has no effect on this coordinator.
  // The caller holds `mutex_`.
  if (!forced_off_) forced_off_ = foundation::config_text("peer_coordination") == "off";
  return *forced_off_;
}

void PeerCoordinator::follow_company() {
  // The caller holds `mutex_`. The live instances are counted only when no actor is attached.
  enabled_ = !actors_.empty() || registration_.live_instances() >= 2;
  if (enabled_) return;
  // The loop's own fingerprints outlast the company.
  std::erase_if(seen_, [&](const auto& entry) { return entry.first.actor != instance_id_; });
  // Must drop the same keys as the line before: `changed_since_read` looks up each own key of
  // `order_` with `at`, which throws for one that `seen_` lacks.
  std::erase_if(order_, [&](const Key& key) { return key.actor != instance_id_; });
}

PeerCoordinator& get_coord() {
  static PeerCoordinator coordinator(foundation::process_instance_id());
  return coordinator;
}

void start_coordination(const Path& cwd, bool top_level) {
  get_coord().register_instance(cwd);
  at_exit([] {
    get_coord().unregister();
    release_all_leases();
  });
  if (top_level) run_in_background("state-gc", [] { gc_stale_state(); });
}

}  // namespace qorvane::tools
