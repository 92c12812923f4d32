/*
 * Runs summary jobs on background threads and keeps them in one process-wide registry under a
 * lock. A coordinator enrols a job, starts a worker and a stall watch, and later takes the result;
 * on destruction it parks the job, which a later coordinator for the same owner can adopt. An
 * owner's registry entry blocks further jobs until the result is taken, the job is cancelled or it
 * ends without a summary. Waiting for a job must happen outside the registry lock, because a
 * worker needs that lock to report.
 */
#include "context/background.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>

#include "base/error.hpp"
#include "base/locked.hpp"
#include "base/scope.hpp"
#include "base/thread.hpp"

namespace qorvane::context {
namespace {

// Counts only jobs that are not done, so finished summaries waiting to be taken do not use up a
// slot.
constexpr ptrdiff_t max_running_jobs = 2;
// Applies separately to the parked holds and the failure notes; the oldest entry goes first.
constexpr size_t max_remembered_owners = 32;
/// How long a cancelled job is given to end before a wait for it fails.
constexpr Seconds cancel_grace = 2s;

struct FailureNote {
  int64_t count = 0;
  std::string reason;
};

/// Oldest first.
template <class Value>
using ByOwner = std::deque<std::pair<Owner, Value>>;

struct Registry {
  std::map<Owner, std::shared_ptr<Job>> jobs;
  ByOwner<Coordinator::Hold> parked;
  ByOwner<FailureNote> failures;
};

Locked<Registry>& registry() {
  static Locked<Registry> instance;
  return instance;
}

template <class Value>
auto find_entry(ByOwner<Value>& entries, const Owner& owner) {
  return std::ranges::find(entries, owner, &std::pair<Owner, Value>::first);
}

/// An empty value when the owner has no entry.
template <class Value>
Value take_entry(ByOwner<Value>& entries, const Owner& owner) {
  const auto found = find_entry(entries, owner);
  if (found == entries.end()) return {};
  Value value = std::move(found->second);
  entries.erase(found);
  return value;
}

void release(const Job& job) {
  const auto shared = registry().lock();
  const auto found = shared->jobs.find(job.order.owner);
  // Compares the job itself, not just its owner: once a failed job has been erased, the owner may
  // have enrolled a new one, which must stay.
  if (found != shared->jobs.end() && found->second.get() == &job) shared->jobs.erase(found);
}

bool cancel_job(const Job& job, Seconds timeout = 1s) {
  job.cancel.cancel();
  // On a timeout the entry stays, so the owner cannot start another job while the worker runs. The
  // worker's own finish call removes it later.
  if (!job.done.wait_for(timeout)) return false;
  release(job);
  return true;
}

/// Under one lock, so that a job which is seen to be done without a result has freed its owner too.
void finish(Job& job, std::optional<std::string> summary) {
  const auto shared = registry().lock();
  const Owner& owner = job.order.owner;
  // A cancelled job neither changes the failure notes nor delivers its summary, even if the worker
  // produced one.
  if (!job.cancel.requested()) {
    // Removing the note clears it after a success. After a failure it returns at the back with the
    // count raised, so a note of 2 becomes 3 and counts as the newest.
    const int64_t failed_before = take_entry(shared->failures, owner).count;
    if (!summary)
      shared->failures.emplace_back(
          owner, FailureNote{failed_before + 1, job.cancel.stalled() ? "stalled" : "no valid summary"});
    if (shared->failures.size() > max_remembered_owners) shared->failures.pop_front();
    job.summary = std::move(summary);
  }
  if (!job.summary) shared->jobs.erase(owner);
  // Set last, so that whoever sees it finds the summary already in place.
  job.done.set();
}

bool enrol(const std::shared_ptr<Job>& job) {
  const auto shared = registry().lock();
  const auto running =
      std::ranges::count_if(shared->jobs, [](const auto& entry) { return !entry.second->done.is_set(); });
  // Counting and inserting under one lock keeps two coordinators from both taking the last slot.
  // The emplace fails when the owner already has a job.
  return running < max_running_jobs && shared->jobs.emplace(job->order.owner, job).second;
}

}  // namespace

// The combined event is built from the other two, and the deadline from the clamped timeout, so
// the member declaration order matters. A timeout below one second is raised to one.
Cancellation::Cancellation(const Event& parent, Seconds stall_timeout)
    : requested_(parent.child()),
      either_(Event::any_of({requested_, stalled_})),
      stall_timeout_(std::max<Seconds>(stall_timeout, 1s)),
      deadline_(Clock::now() + stall_timeout_) {}

void Cancellation::progress() { deadline_ = Clock::now() + stall_timeout_; }

void Cancellation::watch(const Event& done) const {
  while (Clock::now() < deadline_.load()) {
    // Progress can move the deadline during this wait, hence the loop. With a 30 s timeout and
    // progress at 20 s, the wait ends at 30 s, finds the deadline at 50 s and waits again.
    if (done.wait_for(deadline_.load() - Clock::now())) return;
  }
  stalled_.set();
}

bool Coordinator::start(JobOrder order, JobStart how) {
  // The last order is kept after its job has been taken, so the same order is not repeated even
  // once the cooldown is over.
  if (held_.job || Clock::now() < held_.retry_at || held_.last_order == order) return false;
  const auto job = std::make_shared<Job>(std::move(order), how.parent, how.stall_timeout);
  if (!enrol(job)) return false;
  const bool started = best_effort("start the compaction watch", [&] {
    run_in_background("compaction-watch", [job] { job->cancel.watch(job->done); });
    run_in_background("context-compaction", [job, worker = std::move(how.worker)] {
      std::optional<std::string> summary;
      // Reporting from a scope exit means that leaving through an exception still sets done and
      // frees the owner, with no summary.
      const ScopeExit report([&] { finish(*job, std::move(summary)); });
      if (!job->cancel.event().is_set()) summary = worker(*job);
    });
  });
  if (!started) {
    // Cancelled first, so that finish does not count a failed launch as a failed attempt. Setting
    // done there also ends a watch that had already started.
    job->cancel.cancel();
    finish(*job, std::nullopt);
    return false;
  }
  held_ = {.job = job, .retry_at = Clock::now() + how.cooldown, .last_order = job->order};
  return true;
}

// A job that failed is returned too, so the caller has to check its summary. Releasing it lets the
// owner enrol the next job.
std::shared_ptr<Job> Coordinator::take(Seconds cooldown) {
  if (!held_.job || !held_.job->done.is_set()) return nullptr;
  held_.retry_at = Clock::now() + cooldown;
  release(*held_.job);
  return std::exchange(held_.job, nullptr);
}

bool Coordinator::wait(const Event& interrupt) {
  if (!held_.job) return true;
  const Job& job = *held_.job;
  Event::any_of({job.done, interrupt, job.cancel.event()}).wait();
  // Returns at once if the job is done or the turn interrupted. After a cancel or a stall it gives
  // the worker up to 2 s to end. An interrupt wins even over a finished job, which is then
  // cancelled.
  Event::any_of({job.done, interrupt}).wait_for(cancel_grace);
  if (!interrupt.is_set()) return job.done.is_set();
  job.cancel.cancel();
  return false;
}

void Coordinator::close() {
  if (held_.job) cancel_job(*held_.job);
}

void Coordinator::park() {
  if (!held_.job) return;
  if (held_.job->cancel.requested()) return close();
  std::shared_ptr<Job> displaced;
  {
    const auto shared = registry().lock();
    Owner owner = held_.job->order.owner;
    // At most one of the two displacements happens: replacing this owner's older hold leaves the
    // size unchanged, so the limit cannot be exceeded as well.
    displaced = take_entry(shared->parked, owner).job;
    shared->parked.emplace_back(std::move(owner), std::exchange(held_, {}));
    if (shared->parked.size() > max_remembered_owners) {
      displaced = std::move(shared->parked.front().second.job);
      shared->parked.pop_front();
    }
  }
  // Done after the lock is released: cancel_job waits for the worker, and the worker needs the
  // same lock to set done.
  if (displaced) cancel_job(*displaced);
}

bool Coordinator::adopt(const Owner& owner) {
  if (held_.job) return false;
  Hold parked = take_entry(registry().lock()->parked, owner);
  if (!parked.job) return false;
  // A cancelled or failed job is of no use to this turn. The zero timeout avoids waiting for a
  // worker that is still running.
  if (parked.job->cancel.requested() || (parked.job->done.is_set() && !parked.job->summary)) {
    cancel_job(*parked.job, 0s);
    return false;
  }
  // The later of the two times applies, so adopting a job cannot shorten a cooldown already in
  // force.
  parked.retry_at = std::max(parked.retry_at, held_.retry_at);
  held_ = std::move(parked);
  return true;
}

bool cancel_owner(const Owner& owner, Seconds timeout) {
  // A shared copy keeps the job alive after the lock is dropped, which must happen before
  // cancel_job waits.
  std::shared_ptr<Job> job;
  {
    const auto shared = registry().lock();
    if (const auto found = shared->jobs.find(owner); found != shared->jobs.end()) job = found->second;
  }
  return !job || cancel_job(*job, timeout);
}

std::string background_status(const Owner& owner) {
  const auto shared = registry().lock();
  if (const auto found = shared->jobs.find(owner); found != shared->jobs.end()) {
    // Only a requested cancel counts here; a stalled job whose worker has not ended still reads
    // "running".
    if (found->second->cancel.requested()) return "cancelling";
    return found->second->done.is_set() ? "ready" : "running";
  }
  const auto failure = find_entry(shared->failures, owner);
  if (failure == shared->failures.end()) return "idle";
  return fmt::format("idle (last {} attempt(s) failed: {})", failure->second.count, failure->second.reason);
}

}  // namespace qorvane::context
