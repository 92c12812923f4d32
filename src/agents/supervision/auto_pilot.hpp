#pragma once

#include <string>

#include "base/event.hpp"
#include "base/text.hpp"
#include "runtime/loop_deps.hpp"
#include "runtime/thread.hpp"

/// Before a foreground turn, points the model at the orchestration tools that suit the task. A hint
/// binds nobody, and a leading "!" switches it off for one input.
namespace qorvane::agents::supervision::auto_pilot {

struct Options {
  runtime::DepsPtr deps;
  /// Ends the wait for the model that splits the task.
  Event interrupt;
  /// The thread of the turn that is being continued; empty for a new task.
  runtime::Thread continued;
};

/// The turn's input: the user's text behind the hint for it, if there is one. Says on the console what
/// it did. On any failure the text is returned as it is.
std::string prepare_input(const std::string& typed, const Options& options);

/// The independent subtasks that `prepare_input` left on this thread for the engine's
/// `route_pending_plan`. Taking them clears them.
Strings take_pending_plan();

}  // namespace qorvane::agents::supervision::auto_pilot
