/*
 * Deletes coordination files whose owners are gone, first registrations and then leases. One clock
 * reading serves the whole run, so ages are measured against the same moment. A file goes when it
 * has been untouched for a while and has no live owner; registrations can also go by age alone. A
 * folder follows its files if it is empty and was old beforehand.
 */
#include "tools/coordination/stale_state.hpp"

#include <unistd.h>

#include "foundation/paths.hpp"
#include "tools/coordination/leases.hpp"
#include "tools/coordination/registration.hpp"

namespace qorvane::tools {
namespace {

constexpr double state_directory_max_age = 86'400;
/// By then the process id has probably been reused.
constexpr double registration_max_age = 7 * 86'400;

class Collector {
 public:
  explicit Collector(double now) : now_(now) {}

  CollectedState run() {
    sweep(foundation::instances_dir(), ".json", &Collector::collect_registration);
    sweep(foundation::session_locks_dir(), ".lock", &Collector::collect_lease);
    return counts_;
  }

 private:
  double age(const Path& path) const {
    const auto stamp = file_stamp(path);
    return stamp ? now_ - stamp->mtime() : 0;
  }

  /// Registrations name their owner as leases do.
  bool abandoned(const Path& file) const {
    // A record that cannot be read becomes a default Lease with pid 0, and so has no live owner.
    return age(file) > heartbeat_stale_seconds && !read_lease(file).value_or(Lease{}).owner_alive();
  }

  void collect_registration(const Path& file) {
    if ((age(file) > registration_max_age || abandoned(file)) && remove_file(file)) ++counts_.registrations;
  }

  void collect_lease(const Path& file) {
    if (!abandoned(file)) return;
    const ScopeExit claim = claim_leases(file.parent_path());
    // Checked again under the claim, because another instance may have taken the lease over after
    // the first look.
    if (abandoned(file) && remove_file(file)) ++counts_.leases;
  }

  void sweep(const Path& root, std::string_view extension, void (Collector::*collect)(const Path&)) {
    for (const Path& folder : list_dir(root)) {
      if (is_link(folder) || !is_dir(folder)) continue;
      const bool old = age(folder) > state_directory_max_age;  // before removing files makes it look new
      best_effort("collect stale state files", [&] {
        for (const Path& file : list_dir(folder)) {
          if (file.extension() == extension && is_file(file)) (this->*collect)(file);
        }
        // rmdir fails on a folder that still holds anything, so one with a remaining file stays.
        if (old && ::rmdir(folder.c_str()) == 0) ++counts_.dirs;
      });
    }
  }

  double now_;
  CollectedState counts_;
};

}  // namespace

CollectedState gc_stale_state(double now) { return Collector(now).run(); }

}  // namespace qorvane::tools
