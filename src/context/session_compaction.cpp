/*
 * Measures how full a session's context is and compacts it on demand. The status is read first and
 * decides whether there is anything to do. The work then runs on a clone of the state, which is
 * assigned back to the original only when the thread or the terminal history changed, so a failed
 * attempt leaves the original's thread as it was. Background compaction of the same owner has to
 * be cancelled before the clone is taken.
 */
#include "context/session_compaction.hpp"

#include <algorithm>
#include <ranges>

#include "context/checkpoint.hpp"
#include "context/live_state.hpp"
#include "context/policy.hpp"
#include "context/terminal_history.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/context_budget.hpp"

namespace qorvane::context {
namespace {

constexpr int64_t min_messages = 4;

std::string language_of(std::span<const Json> chat_history) {
  for (const Json& message : chat_history | std::views::reverse) {
    if (message["role"].str() == "user") return detect_lang(runtime::stringify_message_content(message["content"]));
  }
  return "EN";
}

bool compact_state(const CompactionScope& scope, const Progress& progress) {
  runtime::AgentState& state = *scope.state;
  Thread thread = state.thread();
  const bool changed = compact_thread_messages(thread, scope, {.force = true, .progress = progress});
  state.set_thread(std::move(thread));
  // With the stored counts gone, the next status counts the new thread instead of repeating the
  // old figures.
  state.erase("_context_live_tokens");
  state.erase("_context_live_messages");

  const Json history = state.get("terminalHistory");
  Json compacted = microcompact_history(history, static_cast<size_t>(foundation::config_int("microcompact_keep")));
  // Either half counts as a change: an unchanged thread still gives true when the terminal history
  // was altered.
  if (compacted.items() == history.items()) return changed;
  state.set("terminalHistory", std::move(compacted));
  return true;
}

}  // namespace

ContextStatus session_context_status(const runtime::AgentState& state) {
  const runtime::ContextBudget budget = runtime::compaction_budget(&state);
  const Thresholds limits = compaction_thresholds(budget.usable);
  const Thread thread = state.thread();
  // Stored live figures win over a count of the thread. The trigger is set against thread tokens
  // alone, so the overhead is added back for the share: a trigger of 140000 and an overhead of
  // 20000 in a window of 200000 give 0.8.
  return {.messages = state.integer("_context_live_messages", std::ssize(thread)),
          .tokens = state.integer("_context_live_tokens", runtime::thread_tokens(thread)),
          .window = budget.window,
          .usable = budget.usable,
          .auto_at_share = static_cast<double>(limits.trigger + budget.overhead) / static_cast<double>(budget.window),
          .summary = state.flag("_thread_summary"),
          .auto_enabled = context_policy().automatic,
          .background_enabled = foundation::config_flag("compact_background"),
          .background_at = limits.background,
          .auto_at = limits.trigger,
          .target_tokens = limits.target,
          .background_status = background_status(compaction_owner(state))};
}

CompactResult compact_session_context(CompactionScope scope, std::span<const Json> chat_history,
                                      const Progress& progress) {
  const runtime::StatePtr original = scope.state;
  const ContextStatus before = session_context_status(*original);
  const auto unchanged = [&](std::string reason) {
    return CompactResult{.before = before,
                         .ok = true,
                         .reason = std::move(reason),
                         .after_tokens = before.tokens,
                         .after_messages = before.messages};
  };
  if (!cancel_owner(compaction_owner(*original)))
    return {.before = before, .error = "background compaction is still cancelling; try again shortly"};
  if (before.usable <= 0)
    return {.before = before, .error = "system prompt, tools and output reserve exhaust the context window"};
  const bool over_trigger = before.tokens >= before.auto_at;
  // Three messages of few tokens stop here; three that reach the trigger go on.
  if (before.messages < min_messages && !over_trigger) return unchanged("not enough message history to compact");

  scope.state = original->clone();
  scope.lang = language_of(chat_history);
  if (!compact_state(scope, progress)) {
    // No change is a failure only if there was something to summarise. With two tail turns, four
    // user messages leave a head before the tail, while three do not and count as already fitting,
    // unless the trigger was reached.
    const bool has_head =
        std::ranges::count_if(original->thread(), &Message::is_user) > context_policy().tail_turns + 1;
    if (summary_refused_by_gate(*scope.state)) return {.before = before, .error = std::string(gate_refusal_reason)};
    if (has_head || over_trigger)
      return {.before = before, .error = "the context summarizer returned no usable summary"};
    return unchanged("recent context already fits the protected tail");
  }
  // Compared before the assignment, after which both texts would be equal.
  const bool summary_created = scope.state->text("_thread_summary") != original->text("_thread_summary");
  original->assign(*scope.state);
  const ContextStatus after = session_context_status(*original);
  return {.before = before,
          .ok = true,
          .changed = true,
          .after_tokens = after.tokens,
          .after_messages = after.messages,
          .summary_created = summary_created};
}

}  // namespace qorvane::context
