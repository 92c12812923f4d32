#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "safety/guarded_stores.hpp"
#include "safety/install_updates.hpp"
#include "safety/store_guard.hpp"

/// The guard's judgement of the install's updates: it watches the install's folders, and when they change while a
/// process holds the update's lock, asks whether an agent drives that process, waits for the update of one that no
/// agent drives, and tells each look of the guard's how the update stands.
namespace qorvane::safety::store_guard {

/// How an update of the install stands, as a look that finds the install changed must know it.
enum class InstallUpdate {
  none,       ///< no update was seen: the change is judged as any other
  under_way,  ///< a process that no agent drives holds the update's lock, or it is not judged yet: wait for it
  persons,    ///< the update of a process that no agent drives has ended: the install is as the person made it
  models,     ///< a process that an agent drives holds the lock, or held it: its exchange is undone whole
};

/// The names of the install to watch.
struct InstallNames {
  std::vector<Path> whole;   ///< every folder of the held stores
  std::vector<Path> beside;  ///< the folders that hold them and the executable
  std::vector<std::pair<std::string, Inode>> files;
};

class InstallGuard {
 public:
  /// What to watch, asked before each wait, outside this object's lock.
  using Names = std::function<InstallNames()>;
  /// The guard's look at a change of the install, outside this object's lock.
  using Look = std::function<void()>;

  /// Without a judge, every process that holds the update's lock counts as driven.
  void judge_holders_with(DrivenJudge judge);

  /// Looks whenever the install changes, for as long as its notices can be waited for: each instance judges a change
  /// of the install as it is made, so that the instance whose model made it puts it back before another starts, or
  /// takes it for its own, and an update is judged by the process that makes it. Blocks: run it on a thread.
  void watch(const Names& names, const Look& look);

  /// The install's watch while it runs, which tells a look which names need no status call.
  std::shared_ptr<InstallWatch> watch_now();

  /// With the guard's lock held: a look begins, and may settle an update that has ended.
  void look_begins();
  /// With the guard's lock held: the look went through every store, so an update it settled is forgotten.
  void look_went_through();
  /// With the guard's lock held, once a held store is found changed; `stores` are the guard's stores as they stand.
  /// The person's update that published what it writes is the person's only where the install holds just that:
  /// what another process wrote into it meanwhile makes it one to undo whole, as the model's is.
  InstallUpdate update(const std::vector<Store>& stores);

 private:
  /// Whose is what changed: while a process holds the update's lock, whether an agent drives it, asked outside the
  /// lock, as it reads what other locks guard. The update of one that no agent drives is waited for (as a start
  /// waits, at most 15 s), and the install is then learned as it stands.
  void judge_change(const Path& prefix, const Look& look);

  /// The update of the install that was seen under way, by the process that held its lock.
  struct UpdateSeen {
    pid_t holder = 0;
    bool driven = true;
    bool overdue = false;                ///< held past a start's patience: what changes is judged as any other change
    std::optional<UpdateRecord> record;  ///< what its holder published that it writes
  };

  std::mutex mutex_;
  DrivenJudge driven_judge_;
  std::optional<UpdateSeen> update_;
  bool settled_ = false;  ///< the look under way judges the ended update
  bool judging_ = false;  ///< the watch asks whether an agent drives the process that holds the lock
  bool watched_ = false;
  std::shared_ptr<InstallWatch> watch_;
};

}  // namespace qorvane::safety::store_guard
