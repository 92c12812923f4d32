#pragma once

#include <string>
#include <string_view>

#include "runtime/chat_history.hpp"
#include "runtime/exit_reason.hpp"
#include "runtime/shell_session.hpp"
#include "runtime/state.hpp"
#include "tui/console.hpp"

/// How a turn ended, and the telling of it to the user, the model and a supervisor.
namespace qorvane::engine {

using runtime::ExitReason;
using runtime::TurnStatus;

/// How the model said that it had finished.
enum class CompletionSource { none, task_complete, plan_submitted, provider_done, provider_stop };
enum class TaskStatus { completed, ended, incomplete };

/// The enumerator's name; "" for `none`.
std::string_view to_string(CompletionSource source);
std::string_view to_string(TaskStatus status);

struct TurnResult {
  ExitReason exit_reason = ExitReason::runtime_error;
  /// The replies of all steps, joined by blank lines.
  std::string msg;
  runtime::StatePtr state;
  /// The shell for the caller to keep; null when the turn closed its own.
  runtime::SessionPtr session;
  CompletionSource completion_source = CompletionSource::none;
  /// The turn put its replies into the chat history, so the caller must not append `msg`.
  bool history_recorded = false;

  TurnStatus turn_status() const { return runtime::turn_status_of(exit_reason); }
  bool success() const { return turn_status() == TurnStatus::completed; }
  TaskStatus task_status() const;
  /// Appends `msg` to the history, unless the turn has done that itself.
  void record_reply(runtime::ChatHistory& history) const;
};

/// After a turn that failed before it answered, notes that in the history and in `thread`, so that
/// the next request does not read as two questions in one. Does nothing for any other turn.
/// `thread` and `console` may be null; the first line of `error`, the turn's own, is quoted in the note.
void close_failed_turn(runtime::ChatHistory& history, runtime::Thread* thread, ExitReason reason, tui::Console* console,
                       runtime::AgentState& state, std::string_view error = {});

/// One line for the supervisor of a run that did not succeed.
std::string describe_exit_reason(const TurnResult& result);

/// The best final text of a run: its last reply, else its message, else its last prose in the
/// history. `result` is null for a run that gave none.
std::string harvest_agent_reply(const TurnResult* result, const runtime::ChatHistory& history);

}  // namespace qorvane::engine
