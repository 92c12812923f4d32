#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/acp/editor_link.hpp"
#include "base/files.hpp"
#include "runtime/chat_history.hpp"
#include "runtime/state.hpp"

namespace qorvane::app::acp {

/// What all sessions of a process have in common.
struct SessionSettings {
  Json sign_in;
  int depth = 0;
  bool plan = false;  ///< whether a session begins in plan mode
};

/// One conversation of the editor, in a directory of its own. It runs one turn at a time.
class Session {
 public:
  Session(std::shared_ptr<EditorLink> link, Path directory, SessionSettings settings)
      : link_(std::move(link)), directory_(std::move(directory)), settings_(std::move(settings)) {}

  bool is_busy() const { return running_.get().has_value(); }
  /// Makes the session busy until the end of the `run_turn` that follows, and returns the event that cancels it.
  Event admit();
  /// Runs the turn on the calling thread. Throws when it failed without an answer.
  void run_turn(const std::string& text, const Event& cancel);
  /// Stops the running turn, if there is one, and denies what it is asking.
  void cancel() const;

 private:
  /// Returns the turn's final message.
  std::string converse(const std::string& text, const Event& cancel);

  const std::shared_ptr<EditorLink> link_;
  const Path directory_;
  const SessionSettings settings_;
  Locked<std::optional<Event>> running_;
  // The running turn's alone.
  runtime::StatePtr state_ = runtime::AgentState::fresh();
  const runtime::HistoryPtr history_ = runtime::ChatHistory::create();
};

}  // namespace qorvane::app::acp
