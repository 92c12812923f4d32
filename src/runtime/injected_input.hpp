#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/queue.hpp"

/// The only way to have the main loop handle a line that was not typed at its prompt.
namespace qorvane::runtime {

struct InjectedInput {
  enum class Kind {
    line,     ///< routed as if typed
    dialogue  ///< conversation for the current agent, whatever it looks like
  };

  std::string text;
  Kind kind = Kind::line;
  /// Set once the loop has finished with the line, on every path.
  Event done;
  /// The agent's reply, or why there is none; an empty success for a line that ran no turn. Read it after `done`.
  std::shared_ptr<Outcome> answer = std::make_shared<Outcome>();
};

inline BlockingQueue<InjectedInput>& injected_inputs() {
  static BlockingQueue<InjectedInput> queue;
  return queue;
}

/// Queues a line as if the user had typed it. Any thread may call it.
inline void enqueue_user_input(std::string text) { injected_inputs().push({.text = std::move(text)}); }

}  // namespace qorvane::runtime
