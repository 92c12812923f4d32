/*
 * Makes an instance visible to others in the same working directory through a JSON file whose
 * modification time is the sign of life. create writes the file, heartbeat keeps touching it, and
 * live_instances counts the files touched recently enough. An empty file_ means that nothing is
 * registered, and turns heartbeat and remove into no-ops.
 */
#include "tools/coordination/registration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "foundation/paths.hpp"

namespace qorvane::tools {
namespace {

constexpr double heartbeat_interval_seconds = 15;

}  // namespace

std::string cwd_hash(const Path& cwd) { return sha256_hex(real_path(cwd).native()).substr(0, 16); }

void Registration::create(const Path& cwd) {
  cwd_ = cwd;
  hash_ = cwd_hash(cwd);
  const Path file = foundation::instances_dir() / hash_ / (instance_id_ + ".json");
  const Json record = Json::object(
      {{"instance_id", instance_id_}, {"pid", ::getpid()}, {"cwd", cwd.native()}, {"started_at", unix_time()}});
  const bool written = best_effort("write the registration record", [&] {
    in_state_directory(file.parent_path(), [&] { write_atomic(file, record.dump(), {.mode = 0600, .sync = false}); });
  });
  file_ = written ? file : Path();
}

void Registration::remove() {
  // Clearing file_ keeps a later heartbeat from writing the record again.
  if (!file_.empty()) remove_file(std::exchange(file_, {}));
}

void Registration::heartbeat() {
  if (file_.empty() || unix_time() - last_heartbeat_ < heartbeat_interval_seconds) return;
  // Set before the touch, so that a failed one also waits 15 seconds for its next try.
  last_heartbeat_ = unix_time();
  if (::utimensat(AT_FDCWD, file_.c_str(), nullptr, 0) != 0 && errno == ENOENT) create(cwd_);
}

size_t Registration::live_instances() const {
  if (hash_.empty()) return 0;
  const auto is_live = [now = unix_time()](const Path& file) {
    const auto stamp = file_stamp(file);
    return file.extension() == ".json" && stamp && now - stamp->mtime() <= heartbeat_stale_seconds;
  };
  return static_cast<size_t>(std::ranges::count_if(list_dir(foundation::instances_dir() / hash_), is_live));
}

void in_state_directory(const Path& directory, const std::function<void()>& work) {
  const auto attempt = [&] {
    make_dirs(directory, 0700);
    work();
  };
  try {
    attempt();
  } catch (const OsError& error) {
    // Only a missing path is retried, and only once, so work must bear being run twice.
    if (error.code() != ENOENT) throw;
    attempt();
  }
}

}  // namespace qorvane::tools
