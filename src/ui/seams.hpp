#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/scope.hpp"
#include "tui/editor/completion.hpp"

/// What this area needs from those above it.
namespace qorvane::ui {

/// The full-screen view of all agents, as the rest of the interface needs it. The default never opens.
class AgentsView {
 public:
  virtual ~AgentsView() = default;
  virtual bool is_open() { return false; }
  /// Opens it beside a running turn, on the agent that the terminal talks to. False when it did not; `on_close` is
  /// then never called.
  virtual bool open(const std::function<void()>& on_close) { return open_on({}, on_close); }
  /// The same, focused on one agent of the terminal; an empty id is the default choice.
  virtual bool open_on(const std::string& /*agent_id*/, const std::function<void()>& /*on_close*/) { return false; }
  virtual void close() {}
  /// Puts a question to the user inside the open view.
  virtual bool request_approval(const std::string& /*agent_id*/, const std::string& /*summary*/,
                                const std::string& /*detail*/) {
    return false;
  }
};

struct Seams {
  std::shared_ptr<AgentsView> agents_view = std::make_shared<AgentsView>();

  // The live tables of parallel sub-agents, which a question has to share the screen with.
  std::function<bool()> parallel_tables_live = [] { return false; };
  /// Takes them off the screen until the scope ends.
  std::function<ScopeExit()> pause_parallel_tables;

  // The prompt. An empty member leaves its feature out.
  tui::Completer complete;
  /// Alt+0: shows the inbox from the message with that key, or from its start for an empty one.
  std::function<void(const std::string& first_key)> open_inbox;
  /// Alt+R: shows the checklist of the working directory.
  std::function<void()> open_retask_view;
  /// Whether the agent slot may hand the conversation to another agent, which only its command does.
  std::function<bool()> agent_switch_offered;
};

/// Filled at start-up, before another thread runs.
inline Seams& seams() {
  static Seams instance;
  return instance;
}

}  // namespace qorvane::ui
