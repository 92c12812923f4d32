#pragma once

#include <string>

#include "base/text.hpp"
#include "commands/repl_context.hpp"

/// The program never changes account, or reloads a project's defaults, in place: it replaces itself with a fresh
/// copy, which keeps the process id and the terminal.
namespace qorvane::commands {

/// The command line without its first word, for every later restart. Called once, at start-up.
void remember_launch_arguments(Strings arguments);

enum class Relaunch {
  after_login,  ///< goes on with whatever the launch asked for
  returning,    ///< opens the other account's session at the prompt
};
/// The arguments of a launch, rewritten to run as that user.
Strings account_restart_args(const Strings& arguments, const std::string& user_id, Relaunch kind);

/// `/reload`: deletes the project's generated files and restarts. Returns only when the deletion was refused.
void reload_default_files(const ReplContext& repl);

/// After an update: saves the conversation, stops everything and runs `executable` with the launch's arguments.
/// Throws OsError, with nothing stopped, when it cannot be run.
void restart_updated(const ReplContext& repl, const Path& executable);

/// Whether no agent is at work. Tells the user when one is.
bool account_idle();
/// Saves every task and restarts in the other account. Returns, with the reason printed, only when nothing has
/// changed; a failure after things have been stopped ends the process.
void switch_account(const ReplContext& repl, const std::string& user_id);
/// For a start-up whose sign-in gave another user than the launch account. Throws with the selection unchanged.
[[noreturn]] void restart_after_login(const std::string& user_id);

}  // namespace qorvane::commands
