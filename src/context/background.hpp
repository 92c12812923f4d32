#pragma once

#include <atomic>
#include <compare>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/event.hpp"
#include "runtime/thread.hpp"

/// Summaries prepared on a worker while the agent goes on. A worker never touches the live thread:
/// its result waits for the agent's next checkpoint, in this turn or a later one.
namespace qorvane::context {

/// An agent in a session and a directory. It has at most one job.
struct Owner {
  std::string session_id;
  std::string agent_id;
  std::string directory;

  auto operator<=>(const Owner&) const = default;
};

/// Stops a job on request, with its turn's interrupt, or when it has made no progress for too long.
class Cancellation {
 public:
  Cancellation(const Event& parent, Seconds stall_timeout);

  void cancel() const { requested_.set(); }
  /// Restarts the stall clock.
  void progress();
  bool requested() const { return requested_.is_set(); }
  bool stalled() const { return stalled_.is_set(); }
  /// Set when requested or stalled: the interrupt event of the job's calls.
  const Event& event() const { return either_; }
  /// Keeps the stall clock until `done` is set.
  void watch(const Event& done) const;

 private:
  Event requested_;
  Event stalled_;
  Event either_;
  Seconds stall_timeout_;
  std::atomic<TimePoint> deadline_;
};

/// What a job is asked to summarise, and under which settings.
struct JobOrder {
  Owner owner;
  std::string key;  ///< a result made under another key is not used
  runtime::Thread prefix;
  std::string previous;  ///< the summary that the new one continues

  bool operator==(const JobOrder&) const = default;
};

struct Job {
  Job(JobOrder work, const Event& parent, Seconds stall_timeout)
      : order(std::move(work)), cancel(parent, stall_timeout) {}

  const JobOrder order;
  Cancellation cancel;
  Event done;
  /// Read it only after `done`. No value when the job failed or was cancelled.
  std::optional<std::string> summary;
};

struct JobStart {
  std::function<std::optional<std::string>(Job&)> worker;
  Event parent;
  Seconds stall_timeout{};
  Seconds cooldown{};
};

/// One turn's hold on its owner's job. When it ends, a job that is still wanted is parked for the next.
class Coordinator {
 public:
  Coordinator() = default;
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;
  ~Coordinator() { park(); }

  const std::shared_ptr<Job>& job() const { return held_.job; }
  /// False while a job is held, in the cooldown, for the same order as last time, or without a free worker.
  bool start(JobOrder order, JobStart how);
  /// The held job once it is done; null until then.
  std::shared_ptr<Job> take(Seconds cooldown);
  /// False when interrupted, or when a cancelled job does not end in time.
  bool wait(const Event& interrupt);
  /// Cancels the held job.
  void close();
  /// Takes over the job that an earlier turn of the owner parked.
  bool adopt(const Owner& owner);

  /// What passes from one turn to the next.
  struct Hold {
    std::shared_ptr<Job> job;
    TimePoint retry_at{};
    std::optional<JobOrder> last_order;
  };

 private:
  void park();

  Hold held_;
};

/// Cancels the owner's job, if any. False when its worker is still running after `timeout`.
bool cancel_owner(const Owner& owner, Seconds timeout = 1s);
/// "idle", "running", "ready" or "cancelling"; "idle" comes with a note on failed attempts.
std::string background_status(const Owner& owner);

}  // namespace qorvane::context
