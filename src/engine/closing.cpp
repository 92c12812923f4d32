/*
 * Ends a turn in a fixed order: the shell is released and the events flushed, then the thread and
 * the agent are stored, and only then is the result built. The finished result goes to the work
 * graph check, the learning step and the observers, so these run on a turn whose history is
 * already saved.
 */
#include "engine/closing.hpp"

#include "base/utf8.hpp"
#include "engine/knowledge.hpp"
#include "runtime/journal.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/seams.hpp"
#include "tui/symbols.hpp"
#include "work/work_graph.hpp"

namespace qorvane::engine {
namespace {

constexpr std::string_view interrupted_mark = "[Interrupted by the user before this answer was finished.]";

// The two bracketed texts are placeholders for a reply, so they count like an empty one and
// nothing is announced.
void mention_partial_reply(const Turn& turn) {
  if (!turn.interrupt.is_set() || is_one_of(trim(turn.reply), {"", "(interrupted)", "(interrupted by user)"})) return;
  turn.console().print_format("\n[dim]{} Partial response preserved ({} chars)[/dim]", tui::symbols::INFO,
                              char_count(turn.reply));
}

void store_thread(Turn& turn, ExitReason reason) {
  // These keys describe a turn in progress. They go before `save_agent` stores the state, or the
  // next turn would start with stale values.
  for (const char* key : {"_active_tool", "_pending_history", "_context_live_tokens", "_context_live_messages"}) {
    turn.state->erase(key);
  }
  // The user read the answer as far as it came, so the model reads it too; else the next question would follow the
  // last one with no answer between them.
  if (reason == ExitReason::interrupted && !is_blank(turn.cut_reply)) {
    turn.context.append(runtime::Message::assistant(trim(turn.cut_reply) + "\n\n" + std::string(interrupted_mark)));
  }
  // Comes after the cut reply was appended, so that the thread it gets already holds that answer.
  // Without thread mode it gets null in place of a thread.
  close_failed_turn(*turn.chat_history, turn.context.thread_mode() ? &turn.context.thread() : nullptr, reason,
                    turn.events_cb ? &turn.console() : nullptr, *turn.state, turn.error);
  turn.context.close();
}

// The agent is handed the turn's history and state before it is saved; without an agent nothing is
// written here.
void save_agent(const Turn& turn) {
  if (!turn.agent) return;
  runtime::set_guarded(turn.agent->chat_history, turn.chat_history);
  runtime::set_guarded(turn.agent->state, turn.state);
  runtime::save_agent_or_warn(turn.agent, "save_agent_state(loop exit)");
}

}  // namespace

TurnResult close_turn(Turn& turn, ExitReason reason, int steps_taken) {
  runtime::journal::append("turn_ended",
                           turn.with_ids(Json::object({{"reason", to_string(reason)}, {"loops", steps_taken}}))
                               .set("completion_source", to_string(turn.completion_source)));
  mention_partial_reply(turn);
  // Empty when no checkpoint was taken, when it failed, or when an interrupt ended the wait and
  // the sha has not arrived yet.
  if (const std::string sha = turn.state->text("_snapshot_sha"); !sha.empty() && seams().checkpoint_turn_ended) {
    seams().checkpoint_turn_ended(current_dir(), sha);
  }
  turn.release_shell();
  turn.flush_events();
  store_thread(turn, reason);
  save_agent(turn);

  // The replies of the steps are joined by a blank line, so "A" and "B" give "A\n\nB". Only when
  // no step left one does `turn.reply` stand in.
  TurnResult result{.exit_reason = reason,
                    .msg = turn.step_replies.empty() ? turn.reply : join(turn.step_replies, "\n\n"),
                    .state = turn.state,
                    .session = turn.shell(),
                    .completion_source = turn.completion_source};
  if (turn.depth == 0 && result.task_status() == TaskStatus::completed) {
    best_effort("complete finished work", [&] { work::complete_finished_work(turn.task_cwd(), turn.session_id); });
  }
  if (turn.events_cb && turn.step_replies.empty() && !result.msg.empty()) turn.record_reply(result.msg, "final");
  // Must be filled in before the learning step and the observers, which both receive the result.
  result.history_recorded = turn.history_recorded;
  learn_from_turn(turn, result);
  turn.notify([&](TurnObserver& observer) { observer.after_turn(turn, result); });
  return result;
}

}  // namespace qorvane::engine
