#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/turn_context.hpp"
#include "engine/agent_loop.hpp"
#include "engine/seams.hpp"
#include "runtime/session_id.hpp"
#include "runtime/terminals.hpp"

namespace qorvane::engine {

/// What the phases of a running turn, and its observers, work on. It belongs to the turn's own
/// thread: a background worker takes copies of what it needs.
class Turn {
 public:
  /// Freezes the session, copies the state and settles who steers and who draws.
  explicit Turn(const TurnOptions& options);
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  /// However the turn ends, closes its own shell and hands unseen inbox messages back.
  ~Turn();

  const int depth;
  const bool moves_process_directory;
  const std::string agent_id;
  const runtime::AgentPtr agent;  ///< null for a turn without a registered agent
  const Json session;
  const runtime::StatePtr state;
  const runtime::HistoryPtr chat_history;
  const runtime::EventsCallback events_cb;
  const Event interrupt;
  const std::shared_ptr<runtime::MessageQueue> typed_lines;
  const std::string session_id;
  const std::string run_id;
  const bool background;
  /// Whether this turn draws on the terminal. When it does not, `deps` has a silent console.
  const bool renders;
  const runtime::DepsPtr deps;
  const std::string lang;

  std::string input;
  context::TurnContext context;
  std::vector<std::unique_ptr<TurnObserver>> observers;
  /// Inbox messages that no successful request has carried yet.
  Json::Array inbox;

  // What the result is made of.
  std::string reply;      ///< of the latest step
  std::string cut_reply;  ///< what the model had said when the user interrupted its answer
  Strings step_replies;
  std::string error;  ///< why it failed, for the closing note
  CompletionSource completion_source = CompletionSource::none;
  bool history_recorded = false;

  /// The state's working directory, else the process's.
  std::string cwd() const;
  /// Where the task began: the project of its plans and task lists.
  std::string task_cwd() const { return runtime::task_directory(*state); }
  std::string agent_or(std::string_view fallback) const { return or_default(agent_id, fallback); }
  /// The terminal whose shell the agent owns; null when it is not deployed.
  runtime::TerminalPtr stationed_terminal() const;
  /// `fields` with the session's and the run's id, for the journal and for extensions.
  Json with_ids(Json fields = Json::object()) const;
  /// The chat history less this turn's own input; valid until the next call.
  std::span<const Json> earlier_history();
  /// Counts over `earlier_history`, as it stood when last asked for.
  const context::HistoryCounts& history_counts() const { return history_counts_; }

  /// Adds a line to short-term memory, where the model reads it at its next step.
  void note(std::string_view line) const;
  /// A note behind the warning sign.
  void note_warning(std::string_view text) const;
  /// Notes why the turn is about to fail.
  void note_error(std::string text);

  tui::Console& console() const { return *deps->console; }
  /// Prints markup when the host is listening; text arguments are escaped.
  template <class... Args>
  void say(std::string_view pattern, const Args&... args) const {
    if (events_cb) console().print_format(pattern, args...);
  }
  /// Tells both the user and the model.
  void warn(std::string_view text) const;
  /// Appends an assistant message of that kind to the chat history.
  void record_reply(std::string_view text, std::string_view message_kind);

  /// Holds an event back until the next `send` or `flush_events`.
  void queue(runtime::LoopEvent event);
  void send(runtime::LoopEvent event);
  void flush_events();
  /// Lets observers of the agent see the live state.
  void publish(TurnPhase phase = TurnPhase::working) const;

  /// Calls `visit` with each observer. An observer's failure never reaches the turn.
  void notify(const std::function<void(TurnObserver&)>& visit) const;

  const runtime::SessionPtr& shell() const { return shell_; }
  /// Takes over the shell that a tool opened or replaced.
  void adopt_shell(runtime::SessionPtr shell);
  /// Closes the shell unless the caller passed one.
  void release_shell();

 private:
  ProgressCallback progress_cb_;
  runtime::LoopEvents pending_events_;
  Json::Array history_copy_;
  context::HistoryCounts history_counts_;
  size_t history_window_ = 0;
  runtime::SessionPtr shell_;
  bool owns_shell_;
};

}  // namespace qorvane::engine
