#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "runtime/chat_history.hpp"
#include "runtime/loop_deps.hpp"
#include "runtime/state.hpp"

namespace qorvane::sessions {
struct LiveSession;
}

namespace qorvane::commands {

/// The current conversation, as the input loop and the slash commands share it. Main thread only.
/// A command that replaces a member has replaced it for the loop too.
struct ReplContext {
  int depth = 0;  ///< 0 for the top-level instance
  Json sign_in = Json::object();
  runtime::DepsPtr deps;

  runtime::StatePtr state = runtime::AgentState::fresh();
  runtime::HistoryPtr chat_history = runtime::ChatHistory::create();
  /// The program or private shell that one turn hands to the next.
  runtime::SessionPtr interactive_session;
  /// The text of the last user turn.
  std::optional<std::string> last_original_input;
  /// Null in a nested instance, and once the session has been closed for good.
  std::shared_ptr<sessions::LiveSession> live_session;
  /// Runs the agent on `input` again, in the same thread of messages, and saves the outcome.
  std::function<void(ReplContext& repl, const std::string& input)> continue_turn;

  /// Whether the line being handled came from a remote peer, whose commands are judged strictly.
  bool remote_line = false;
};

/// The current agent's session id; empty when it has none.
std::string current_session_id();

}  // namespace qorvane::commands
