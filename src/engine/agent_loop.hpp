#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/event.hpp"
#include "base/json.hpp"
#include "engine/turn_result.hpp"
#include "runtime/agent_info.hpp"
#include "runtime/loop_deps.hpp"
#include "runtime/loop_events.hpp"

/// One turn of one agent: steps of prompt, request and tool calls, until something ends it.
namespace qorvane::engine {

enum class TurnPhase { preparing, thinking, writing, tool, working };
/// Given the turn's live state. What it throws is ignored.
using ProgressCallback = std::function<void(const runtime::StatePtr& state, TurnPhase phase)>;

struct TurnOptions {
  runtime::DepsPtr deps;
  std::string input;
  Json session = Json::object();  ///< the sign-in record
  /// What the previous turn returned. The turn works on a copy.
  runtime::StatePtr state = runtime::AgentState::fresh();
  runtime::HistoryPtr chat_history = runtime::ChatHistory::create();
  /// Without one the turn shows nothing and leaves its replies out of the chat history.
  runtime::EventsCallback events_cb;
  /// The caller's persistent shell. Without one, a shell that the turn opens is closed at its end.
  runtime::SessionPtr existing_session;
  int depth = 0;
  std::string agent_id;
  /// These two default to a sub-agent's own, and else to the process's.
  std::optional<Event> interrupt_event;
  std::shared_ptr<runtime::MessageQueue> message_queue;
  bool continue_thread = false;
  std::optional<int> max_loops_override;
  bool step_mode = false;   ///< running out of steps is a pause, not a limit
  bool foreground = false;  ///< the caller is the REPL's own turn runner
  /// Whether a `cd` of a top-level turn's shell moves the process too. Off for a caller that keeps a directory for
  /// each conversation in its state's "cwd", as an editor's sessions do.
  bool moves_process_directory = true;
  ProgressCallback progress_cb;
};

/// Runs the turn on the calling thread. Every ordinary failure is an exit reason. It throws for a
/// linked agent, for a session or state of another account and for a loop limit below 1, and passes
/// on what the backend call or the events callback throws.
TurnResult run_agent_loop(const TurnOptions& options);

}  // namespace qorvane::engine
