/*
 * Decides before each request whether a thread is left alone, gets a summary made in the
 * background, or is compacted while the turn waits. A finished job is applied first, since that
 * may already bring the thread below its trigger; foreground compaction comes next, and a new job
 * is started only when neither was called for. The thread may grow while a job runs, so a job's
 * result is checked against the thread, the settings and the previous summary before it is used.
 */
#include "context/checkpoint.hpp"

#include <algorithm>

#include "context/evidence.hpp"
#include "context/policy.hpp"
#include "context/status_display.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/context_budget.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/session_id.hpp"

namespace qorvane::context {
namespace {

using runtime::thread_tokens;

constexpr size_t min_background_messages = 4;

// Lives for one call, so that settings, budget and thresholds are read afresh at each checkpoint
// and stay fixed within it.
class Checkpoint {
 public:
  Checkpoint(Thread& thread, Coordinator& coordinator, const CompactionScope& scope)
      : thread_(thread), coordinator_(coordinator), scope_(scope) {}

  bool run(CheckpointKind kind) {
    coordinator_.adopt(owner_);
    if (scope_.interrupt.is_set() || usable_ <= 0) {
      coordinator_.close();
      return true;
    }
    const bool forced = kind == CheckpointKind::forced;
    // A job whose basis has changed is cancelled at once, but the turn waits for it to end only if
    // the size or a forced run needs the thread compacted now. Otherwise the job goes on and the
    // turn proceeds.
    if (const auto& job = coordinator_.job()) {
      if (!background_enabled_ || !matches(*job)) job->cancel.cancel();
      const bool needed_now = forced || (kind == CheckpointKind::step && at_trigger());
      if (needed_now && !job->done.is_set() && !wait_for_job()) return false;
    }
    const bool applied = apply_finished_job();
    // `finish` never goes beyond this point. A forced run also ends here if the applied summary
    // brought the thread below the trigger, which spares a second summary.
    if (kind == CheckpointKind::finish || (applied && !at_trigger())) return true;
    if (forced || at_trigger()) {
      // The job must be out of the way before the thread is compacted in the foreground; if it
      // cannot be, the thread stays untouched and the caller gets false.
      if (!cancel_owner(owner_)) return false;
      compact_thread_messages(thread_, scope_, {.force = forced, .announce = true});
    } else if (background_is_due()) {
      start_job();
    }
    return true;
  }

 private:
  runtime::AgentState& state() const { return *scope_.state; }

  bool at_trigger() const { return context_policy().automatic && sent_tokens(thread_, state()) >= limits_.trigger; }

  // Messages added since the job started do no harm: a prefix of 10 still matches a thread of 14
  // if the first 10 are equal. A pruned or replaced message within the prefix makes the summary
  // stale.
  bool matches(const Job& job) const {
    const Thread& prefix = job.order.prefix;
    return job.order.key == SummarySettings::current().key() && job.order.previous == state().text("_thread_summary") &&
           prefix.size() <= thread_.size() && std::equal(prefix.begin(), prefix.end(), thread_.begin());
  }

  bool wait_for_job() {
    const CompactionStatus status(*scope_.deps,
                                  "[dim]Waiting for background context compaction… · Esc/Ctrl+C cancel[/dim]");
    return coordinator_.wait(scope_.interrupt);
  }

  bool apply_finished_job() {
    const std::shared_ptr<Job> job = coordinator_.take(cooldown_);
    if (!job) return false;
    // Taking a job restarts the cooldown even if its summary is then dropped, so that a failure is
    // not followed at once by another attempt.
    state().set("_compact_background_at", unix_time());
    if (!job->summary || job->cancel.requested() || !matches(*job)) return false;
    // With a prefix of 9,000 tokens, a summary of 1,500 and a minimum of 8,000, the saving of
    // 7,500 is too small and the thread stays as it is.
    if (thread_tokens(job->order.prefix) - summary_message(*job->summary).tokens() < min_tokens_) return false;
    commit_summary(thread_, job->order.prefix.size(), *job->summary, scope_);
    return true;
  }

  bool background_is_due() const {
    return background_enabled_ && !coordinator_.job() && thread_.size() >= min_background_messages &&
           sent_tokens(thread_, state()) >= limits_.background &&
           unix_time() - state().get("_compact_background_at").as_double() >= cooldown_.count();
  }

  void start_job() {
    const size_t count = compaction_boundaries(thread_, usable_).tail_start;
    const std::span head = std::span(thread_).first(count);
    // A head of one message, a head that is the whole thread, or one below the minimum saving is
    // not worth a job.
    if (count <= 1 || count >= thread_.size() || thread_tokens(head) < min_tokens_) return;

    // Built on the turn's side because it reads and changes the state; the worker gets a copy and
    // takes its messages from the job's own prefix.
    const SummaryRequest frozen = summary_request(scope_);
    const auto worker = [frozen](Job& job) {
      const ScopeExit attribution = runtime::thread_agent(job.order.owner.agent_id);
      SummaryRequest request = frozen;
      // The job's own event replaces the turn's, so that cancelling the job also stops its
      // summary.
      request.interrupt = job.cancel.event();
      request.fold_done = [&job] { job.cancel.progress(); };
      return summarize_head_in_chunks(job.order.prefix, request);
    };
    const bool started = coordinator_.start({.owner = owner_,
                                             .key = frozen.settings.key(),
                                             .prefix = {head.begin(), head.end()},
                                             .previous = frozen.previous},
                                            {.worker = worker,
                                             .parent = scope_.interrupt,
                                             .stall_timeout = foundation::config_seconds("compact_background_timeout"),
                                             .cooldown = cooldown_});
    if (started) state().set("_compact_background_at", unix_time());
  }

  Thread& thread_;
  Coordinator& coordinator_;
  const CompactionScope& scope_;
  // Members are initialised in the order declared: the owner needs `scope_`, and the thresholds
  // need `usable_`. Keep that order.
  const Owner owner_ = compaction_owner(state());
  const int64_t usable_ = runtime::compaction_budget(&state()).usable;
  const Thresholds limits_ = compaction_thresholds(usable_);
  const bool background_enabled_ = context_policy().automatic && foundation::config_flag("compact_background");
  const Seconds cooldown_ = foundation::config_seconds("compact_background_cooldown");
  /// What a summary must save to be worth the provider's cached prefix.
  const int64_t min_tokens_ = foundation::config_int("compact_background_min_tokens");
};

}  // namespace

Owner compaction_owner(const runtime::AgentState& state) {
  return {state.text("_session_id"), state.text("_agent_id"), runtime::task_directory(state)};
}

bool coordinate_compaction(Thread& thread, Coordinator& coordinator, const CompactionScope& scope,
                           CheckpointKind kind) {
  return Checkpoint(thread, coordinator, scope).run(kind);
}

}  // namespace qorvane::context
