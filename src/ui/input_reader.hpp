#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/queue.hpp"
#include "base/scope.hpp"
#include "terminal/marker_exec.hpp"

/// The keyboard while there is no prompt: typed lines go to the running turn or command, and Esc stops it.
/// There is never more than one reader.
namespace qorvane::ui {

struct ReaderOptions {
  std::shared_ptr<BlockingQueue<std::string>> queue;
  Event interrupt;  ///< set by Esc
  std::string interrupt_hint =
      "Esc received - stopping. A tool already running finishes first; press Ctrl+C twice quickly to force exit now.";
  /// Told of Alt+P and of a typed /progress, with the words after it.
  std::function<void(const std::string& arguments)> on_progress;
  /// While set, a typed line belongs to the program that runs in the terminal: it goes there and is not echoed.
  std::function<void(const std::string& line)> to_program;
};

/// Reads until the scope ends. Does nothing while another such scope is open. Started while the Agents view is open,
/// it waits for the view to close.
ScopeExit start_input_reader(ReaderOptions options);
/// Called by the Agents view once it has given the screen back.
void agents_view_closed();
/// The same for a command in term0, which Esc stops. Until the command asks a question, typed lines go to `typed`.
ScopeExit start_command_reader(std::shared_ptr<BlockingQueue<std::string>> answers, const Event& stop,
                               std::shared_ptr<terminal::TypedLines> typed);
/// Leaves the keyboard and the bottom of the screen to the caller until the scope ends. Scopes nest.
ScopeExit pause_input_reader();
/// Until the scope ends, Enter queues the line exactly as typed: a command's question is being answered.
ScopeExit answer_mode(bool secret);

}  // namespace qorvane::ui
