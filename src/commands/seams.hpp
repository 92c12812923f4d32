#pragma once

#include <functional>

#include "commands/repl_context.hpp"
#include "runtime/loop_events.hpp"

namespace qorvane::commands {

/// What commands need from the program that runs them.
struct Seams {
  /// False when the run was asked to keep to plain lines, or has no terminal to read from.
  bool full_screen = false;
  /// Stops all that the process has started, as before it exits.
  std::function<void(const ReplContext& repl)> stop_everything = [](const ReplContext&) {};
  /// The same user has signed in afresh.
  std::function<void(const Json& sign_in)> sign_in_renewed = [](const Json&) {};
  /// Where the events of a tool that is run by hand go; empty while no remote side listens.
  std::function<runtime::EventsCallback()> remote_events = [] { return runtime::EventsCallback(); };
};

/// Filled at start-up, before another thread runs.
inline Seams& seams() {
  static Seams instance;
  return instance;
}

}  // namespace qorvane::commands
