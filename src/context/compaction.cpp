/*
 * Shrinks a thread in stages, each tried only if the one before was not enough: old tool outputs
 * are cut, then the head is replaced by a summary, and if no summary comes about, old reasoning is
 * dropped. Sizes are measured on the thread as it would be sent, while changes are made to the
 * thread itself, so both forms must have the same messages at the same indices. A new summary is
 * stored in the state as well as in the thread, because the next one builds on it.
 */
#include "context/compaction.hpp"

#include <algorithm>
#include <set>

#include "base/data.hpp"
#include "base/regex.hpp"
#include "context/evidence.hpp"
#include "context/messages.hpp"
#include "context/policy.hpp"
#include "context/seams.hpp"
#include "context/status_display.hpp"
#include "foundation/budget_tree.hpp"
#include "runtime/context_budget.hpp"
#include "runtime/session_id.hpp"

namespace qorvane::context {
namespace {

using runtime::thread_tokens;

// Set by the callback of a summary request, and cleared when a new request is built or a summary
// is committed.
constexpr std::string_view gate_refusal_key = "_summary_gate_refused";

// A call opens its id and a later tool message closes it; what remains open is still waiting for
// its result.
bool has_unanswered_call(const Thread& thread) {
  std::set<std::string_view> open;
  for (const Message& message : thread) {
    for (const Json& call : message.tool_calls()) open.insert(call["id"].str());
    if (message.is_tool()) open.erase(message.tool_call_id());
  }
  return !open.empty();
}

/// One pass over a thread. The first message is never pruned and keeps its reasoning.
class Compaction {
 public:
  Compaction(Thread& thread, const CompactionScope& scope, const CompactOptions& options)
      : thread_(thread), scope_(scope), options_(options) {}

  // Without force, nothing happens below the trigger, and pruning that reaches the target ends the
  // run. A forced run goes on to the summary even then.
  bool run() {
    if (thread_.empty() || budget_.usable <= 0) return false;
    if (!options_.force && (!context_policy().automatic || before_ < limits_.trigger)) return false;
    const Boundaries bounds = compaction_boundaries(sent_thread(thread_, state()), budget_.usable);
    const bool pruned = prune_outputs(bounds.protect_from);
    if (!options_.force && sent_tokens(thread_, state()) <= limits_.target) return pruned;
    if (replace_with_summary(head_size(bounds.tail_start))) return true;
    return shed_reasoning(bounds.protect_from) || pruned;
  }

 private:
  bool prune_outputs(size_t protect_from) {
    const int64_t cap = runtime::thread_chars("pruned_output", &state());
    const Strings tools = result_tool_names(thread_);
    bool changed = false;
    // Names are looked up by message index, so `tools` must run parallel to the thread. Starting
    // at 1 spares the first message.
    for (size_t i = 1; i < protect_from; ++i) {
      Message& message = thread_[i];
      if (!message.is_tool() || context_policy().is_protected_tool(tools[i])) continue;
      std::string cut = truncate_tool_output(message.content().str(), cap);
      // Output already within the cap is not counted as a change.
      if (cut == message.content().str()) continue;
      message = message.with_content(std::move(cut));
      changed = true;
    }
    return changed;
  }

  /// How many messages the summary is to replace: all of them when the tail alone would not fit,
  /// or when there is no head to speak of.
  size_t head_size(size_t tail_start) const {
    const Thread sent = sent_thread(thread_, state());
    const bool emergency = tail_start <= 1 || tail_start >= thread_.size() ||
                           thread_tokens(std::span(sent).subspan(tail_start)) >= limits_.trigger;
    if (!emergency) return tail_start;
    // Zero means no summary. Replacing everything is refused while a call is open, since its
    // result would arrive without the call. With a trigger of 80,000, a tail of 85,000 in a thread
    // of 120,000 is summarised whole, provided all calls are answered.
    return before_ < limits_.trigger || has_unanswered_call(thread_) ? 0 : thread_.size();
  }

  std::optional<std::string> summarise(std::span<const Message> head) const {
    SummaryRequest request = summary_request(scope_);
    request.progress = options_.progress;
    // Declared outside the branch because the progress callback refers to it until the summary is
    // done.
    std::optional<CompactionStatus> status;
    if (options_.announce) {
      status.emplace(*scope_.deps, compaction_status_text(true, budget_.usable, budget_.window));
      request.progress = [&](const std::string& detail) { status->update(detail); };
    }
    return summarize_head_in_chunks(head, request);
  }

  bool replace_with_summary(size_t count) {
    if (count == 0) return false;
    const std::optional<std::string> summary = summarise(std::span(thread_).first(count));
    if (!summary || scope_.interrupt.is_set()) return false;
    // The shortened thread is built on the side and measured first, so a refused or interrupted
    // summary leaves the real one as it was.
    Thread rest{summary_message(*summary)};
    rest.insert(rest.end(), thread_.begin() + static_cast<ptrdiff_t>(count), thread_.end());
    const int64_t after = sent_tokens(rest, state());
    // A summary that misses the target is still taken if it makes the thread smaller. With a
    // target of 40,000, going from 90,000 to 50,000 is accepted, but from 48,000 to 50,000 is not.
    if (after > limits_.target && after >= sent_tokens(thread_, state())) return false;

    commit_summary(thread_, count, *summary, scope_);
    if (options_.announce) {
      scope_.deps->console->print_format("[dim]Context compacted: {} → {} tokens (trigger {}).[/dim]",
                                         with_thousands(before_), with_thousands(after),
                                         with_thousands(budget_.usable));
    }
    return true;
  }

  bool shed_reasoning(size_t protect_from) {
    bool changed = false;
    // `|=` evaluates the call for every message; a short-circuiting `||` would stop dropping after
    // the first change.
    for (size_t i = 1; i < protect_from; ++i) changed |= drop_reasoning(thread_[i]);
    return changed;
  }

  const runtime::AgentState& state() const { return *scope_.state; }

  Thread& thread_;
  const CompactionScope& scope_;
  const CompactOptions& options_;
  const runtime::ContextBudget budget_ = runtime::compaction_budget(scope_.state.get());
  const Thresholds limits_ = compaction_thresholds(budget_.usable);
  // Measured before anything is pruned, and declared last because it needs the scope and the
  // thread. The announcement and the check in `head_size` both use this earlier size.
  const int64_t before_ = sent_tokens(thread_, state());
};

}  // namespace

// Each threshold is a configured share of the usable budget, rounded down: a share of 0.8 of
// 100,000 gives 80,000.
Thresholds compaction_thresholds(int64_t usable) {
  const auto trees = foundation::budget::budget_trees();
  const auto share = [&](const char* name) {
    return static_cast<int64_t>(static_cast<double>(usable) * trees->at("thread").params.at(name));
  };
  return {share("compact_target"), share("compact_background"), share("compact_foreground")};
}

Boundaries compaction_boundaries(const Thread& thread, int64_t usable) {
  const int64_t keep = runtime::thread_share("recent_tail", usable);
  size_t protect_from = thread.size();
  // Walks back from the newest message. The one that crosses the limit is still protected: with
  // 1,000 to keep and messages of 600 each, two are protected. A user message beyond the allowed
  // number of turns ends the walk and stays outside. In a thread that is not empty, the first
  // message is never protected.
  for (int64_t tokens = 0, turns = 0; protect_from > 1 && tokens <= keep; --protect_from) {
    const Message& message = thread[protect_from - 1];
    if (message.is_user() && ++turns > context_policy().tail_turns) break;
    tokens += message.tokens();
  }
  // The tail should open with a user message, so the search goes forward to the next one. If there
  // is none, it falls back to `protect_from`.
  size_t tail_start = protect_from;
  while (tail_start < thread.size() && !thread[tail_start].is_user()) ++tail_start;
  if (tail_start == thread.size()) tail_start = protect_from;
  while (tail_start > 0 && tail_start < thread.size() && thread[tail_start].is_tool()) --tail_start;
  return {protect_from, tail_start};
}

bool compact_thread_messages(Thread& thread, const CompactionScope& scope, const CompactOptions& options) {
  bool changed = false;
  best_effort("compact the conversation", [&] { changed = Compaction(thread, scope, options).run(); });
  return changed;
}

SummaryRequest summary_request(const CompactionScope& scope) {
  // Clearing the mark first makes it speak of the latest request alone. The callback below holds
  // its own pointer to the state, as it may run in a background job after this scope is gone.
  scope.state->erase(gate_refusal_key);
  return {.call_backend = scope.deps->call_backend,
          .session = scope.session,
          .previous = scope.state->text("_thread_summary"),
          .lang = scope.lang,
          .trajectory_id = scope.state->text("_run_id"),
          .current_path = runtime::task_directory(*scope.state),
          .interrupt = scope.interrupt,
          .gate_refused = [state = scope.state] { state->set(gate_refusal_key, true); }};
}

bool summary_refused_by_gate(const runtime::AgentState& state) { return state.flag(gate_refusal_key); }

// `count` must not exceed the size of the thread. The seam runs last and so sees the shortened
// thread and the new summary. Stamping the time here makes a foreground summary delay the next
// background job too.
void commit_summary(Thread& thread, size_t count, const std::string& summary, const CompactionScope& scope) {
  thread.erase(thread.begin(), thread.begin() + static_cast<ptrdiff_t>(count));
  thread.insert(thread.begin(), summary_message(summary));
  scope.state->erase(gate_refusal_key);
  scope.state->set("_thread_summary", summary);
  scope.state->set("_compact_background_at", unix_time());
  if (seams().summary_committed) best_effort("commit the summary", [&] { seams().summary_committed(scope, thread); });
}

Thread sent_thread(const Thread& thread, const runtime::AgentState& state) {
  if (thread_tokens(thread) <= runtime::compaction_budget(&state).usable) return thread;
  return shorten_answered_arguments(thread, runtime::thread_chars("pruned_output", &state));
}

// Gives the size of `sent_thread` but skips building that copy when the thread fits or has no long
// arguments to cut.
int64_t sent_tokens(const Thread& thread, const runtime::AgentState& state) {
  const int64_t whole = thread_tokens(thread);
  if (whole <= runtime::compaction_budget(&state).usable ||
      !has_long_arguments(thread, runtime::thread_chars("pruned_output", &state)))
    return whole;
  return thread_tokens(sent_thread(thread, state));
}

bool is_context_overflow(std::string_view error_text) {
  // The patterns are joined into one case-insensitive alternation, loaded and compiled on the
  // first call only.
  static const Regex overflow(join(data_json("context_policy/overflow_errors.json").strings(), "|"), Regex::icase);
  bool found = false;
  best_effort("match a context overflow", [&] { found = overflow.test(error_text); });
  return found;
}

}  // namespace qorvane::context
