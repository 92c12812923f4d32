#pragma once

#include "base/event.hpp"
#include "commands/repl_context.hpp"

/// How an interactive run ends. A request from any thread asks the main thread to leave its loop; when
/// that is stuck, another thread saves and stops everything in its place.
namespace qorvane::app {

/// Makes SIGINT, SIGTERM and SIGHUP request a shutdown for the rest of the process.
void install_shutdown_signals();
/// Asks the run to end. Further calls change nothing.
void request_shutdown();
/// As `request_shutdown`, by a user who may insist: while one is under way, the process ends at once.
void demand_shutdown();
/// Set from the first request on.
const Event& shutdown_requested();

/// Tells the shutdown which conversation to save if the main thread cannot.
void publish_conversation(const commands::ReplContext& repl);
/// Stops all that the process has started.
void stop_everything(const commands::ReplContext& repl);
/// Saves the session, stops all that the process has started, and ends it with status 0.
[[noreturn]] void shut_down(const commands::ReplContext& repl);

}  // namespace qorvane::app
