#include "safety/install_guard.hpp"

#include <unistd.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/event.hpp"
#include "base/scope.hpp"
#include "base/thread.hpp"

namespace qorvane::safety::store_guard {
namespace {

/// Whether the install holds what the update's record says it wrote, and nothing else. What lies below a held folder
/// in a store of its own is that store's to judge.
bool as_recorded(const std::vector<Store>& stores, const UpdateRecord& record) {
  const Path prefix = real_path(install_prefix());
  std::vector<std::string> left;
  for (const Store& store : stores) {
    if (!store.held) continue;
    for (const Path& each : store.except)
      if (const Path real = real_path(each); is_within(real, prefix) && real != prefix)
        left.push_back(relative_path(real, prefix).generic_string());
  }
  return !departs_from(record, prefix, left);
}

}  // namespace

void InstallGuard::judge_holders_with(DrivenJudge judge) {
  const std::lock_guard lock(mutex_);
  driven_judge_ = std::move(judge);
}

void InstallGuard::watch(const Names& names, const Look& look) {
  const auto watch = std::make_shared<InstallWatch>();
  if (!*watch) return;
  const Path prefix = install_prefix();
  {
    const std::lock_guard lock(mutex_);
    watched_ = true;
    watch_ = watch;
  }
  while (true) {
    const InstallNames now = names();
    watch->watch(now.whole, now.beside, now.files);
    if (!watch->wait()) break;
    best_effort("judge a change of the install", [&] { judge_change(prefix, look); });
  }
  // Without the watch, a change is judged as any other at the next look.
  const std::lock_guard lock(mutex_);
  watched_ = false;
  watch_.reset();
}

std::shared_ptr<InstallWatch> InstallGuard::watch_now() {
  const std::lock_guard lock(mutex_);
  return watch_;
}

void InstallGuard::look_begins() {
  const std::lock_guard lock(mutex_);
  settled_ = false;
}

void InstallGuard::look_went_through() {
  const std::lock_guard lock(mutex_);
  if (std::exchange(settled_, false)) update_.reset();
}

InstallUpdate InstallGuard::update(const std::vector<Store>& stores) {
  const std::lock_guard lock(mutex_);
  if (!watched_) return InstallUpdate::none;
  // The watch is asking whose an update is, which may have ended meanwhile.
  if (judging_) return InstallUpdate::under_way;
  const std::optional<pid_t> holder = update_lock_holder(install_prefix());
  if (!holder) {
    if (!update_) return InstallUpdate::none;
    // The look that judges an ended update settles it.
    settled_ = true;
    if (update_->driven || (update_->record && !as_recorded(stores, *update_->record))) return InstallUpdate::models;
    return InstallUpdate::persons;
  }
  if (!update_ || update_->holder != *holder) return InstallUpdate::under_way;
  if (update_->overdue) return InstallUpdate::none;
  return update_->driven ? InstallUpdate::models : InstallUpdate::under_way;
}

void InstallGuard::judge_change(const Path& prefix, const Look& look) {
  constexpr Seconds patience{15};
  const std::optional<pid_t> holder = update_lock_holder(prefix);
  if (holder) {
    DrivenJudge judge;
    {
      const std::lock_guard lock(mutex_);
      if (!update_ || update_->holder != *holder) {
        // This program's own update is its own writes, made for the person's command.
        judge = *holder == ::getpid() ? [](pid_t) { return false; }
                : driven_judge_       ? driven_judge_
                                      : [](pid_t) { return true; };
        judging_ = true;
      }
    }
    if (judge) {
      const ScopeExit judged([&] {
        const std::lock_guard lock(mutex_);
        judging_ = false;
      });
      const bool driven = judge(*holder);
      // Read while its holder still holds the lock, so that the number names the same process.
      std::optional<UpdateRecord> record = driven ? std::nullopt : update_record_of(*holder);
      if (record && update_lock_holder(prefix) != holder) record.reset();
      const std::lock_guard lock(mutex_);
      update_ = UpdateSeen{.holder = *holder, .driven = driven, .record = std::move(record)};
    }
    bool driven = true;
    {
      const std::lock_guard lock(mutex_);
      // Another look may have settled it already, had the update just ended.
      driven = !update_ || update_->driven || update_->overdue;
    }
    if (!driven) {
      const Event ended;
      run_in_background("store-guard-update", [prefix, ended] {
        wait_for_update_to_end(prefix);
        ended.set();
      });
      if (!ended.wait_for(patience)) {
        const std::lock_guard lock(mutex_);
        if (update_) update_->overdue = true;
      }
    }
  }
  look();
}

}  // namespace qorvane::safety::store_guard
