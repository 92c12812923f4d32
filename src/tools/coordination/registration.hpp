#pragma once

#include <functional>
#include <string>

#include "base/files.hpp"

namespace qorvane::tools {

/// A registration untouched for this many seconds is not a live peer.
inline constexpr double heartbeat_stale_seconds = 600;

/// The name under which the state of a working directory is kept; the same through any link to it.
std::string cwd_hash(const Path& cwd);

/// Creates an owner-only directory and runs `work`; once more when the collector removed it in between.
void in_state_directory(const Path& directory, const std::function<void()>& work);

/// The file by which the other instances in a working directory see this one. Never throws.
class Registration {
 public:
  explicit Registration(std::string instance_id) : instance_id_(std::move(instance_id)) {}

  void create(const Path& cwd);
  void remove();
  /// Refreshes the file when that is due, and writes it again when it was collected.
  void heartbeat();
  /// The live instances in the directory, this one included.
  size_t live_instances() const;
  /// Empty before `create`.
  const std::string& directory_hash() const { return hash_; }

 private:
  std::string instance_id_;
  Path cwd_;
  std::string hash_;
  Path file_;
  double last_heartbeat_ = 0;
};

}  // namespace qorvane::tools
