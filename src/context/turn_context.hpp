#pragma once

#include <optional>
#include <string>

#include "base/event.hpp"
#include "context/background.hpp"
#include "context/compaction.hpp"
#include "context/fitting.hpp"
#include "context/live_state.hpp"
#include "context/messages.hpp"

namespace qorvane::context {

/// Whether the turn can go on. The reason of a `backend_error` has been printed and is in `_last_error`.
enum class Readiness { ready, interrupted, backend_error };

struct StepInput {
  std::string_view system_prompt;
  ToolNames visible_tools;
  LiveStateInput live;  ///< its `thread_mode` and `restate_task` are set here
  /// Ends the live state; empty on all but the last step.
  std::string final_step_reminder;
};

struct PreparedStep {
  Readiness readiness = Readiness::ready;
  /// The request's `message`: the live state.
  std::string user_message;
  /// The thread as the model is to see it; empty outside thread mode.
  Thread messages;
};

/// The model's side of one turn: owns the thread, keeps it within the window, and makes each
/// step's outgoing copy. Belongs to the turn's own thread of execution.
///
///   TurnContext context(scope);             context.open(input, continue_thread);
///   each step:  use_model(...), fit tools and prompt, prepare_step(...), note_response(...), record(...)
///   context.close();
class TurnContext {
 public:
  /// Loads the state's thread.
  explicit TurnContext(CompactionScope scope);
  TurnContext(const TurnContext&) = delete;
  TurnContext& operator=(const TurnContext&) = delete;

  bool thread_mode() const { return thread_mode_; }
  const Thread& thread() const { return thread_; }
  /// For changes that `append` and `record` do not cover.
  Thread& thread() { return thread_; }

  /// Adds the task, unless a continued thread holds it already.
  void open(const std::string& input, bool continue_thread);
  /// Names the agent's model (empty: the terminal's), on which all budgets rest. Call it before fitting.
  void use_model(const std::string& request_model);
  /// Builds the live state, measures the request, compacts when needed and publishes the room left for tools.
  PreparedStep prepare_step(StepInput input);
  /// Learns the model's limits from a response's `budget`, and which model wrote the next recorded step.
  void note_response(const gateway::ChatResult& result);

  /// A new id for a tool call, unique in the session.
  std::string next_call_id();
  /// These two do nothing outside thread mode. `record` fills in the `reasoning_model`.
  void append(Message message);
  void record(ModelStep step);

  /// Compacts whatever the thread's size: after an overflow or repeated cut-off replies.
  Readiness compact_now();
  /// Takes a finished background summary and stores the thread in the state. A job that is still
  /// running passes to the agent's next turn.
  void close();

 private:
  std::string measure_live_state(LiveStateInput& live);
  bool task_is_lost(const std::string& task) const;
  Readiness run_checkpoint(bool force);
  Readiness refuse(std::string_view reason) const;
  runtime::AgentState& state() const { return *scope_.state; }

  CompactionScope scope_;
  Coordinator coordinator_;
  Thread thread_;
  ReasoningProjection reasoning_;
  bool thread_mode_;
  int64_t call_seq_ = 0;
  std::optional<uint64_t> task_message_id_;
  std::string served_model_;
};

}  // namespace qorvane::context
