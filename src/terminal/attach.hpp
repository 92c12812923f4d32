#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "terminal/arbiter.hpp"
#include "terminal/interactive_session.hpp"

/// Commands that run in a persistent bash or zsh with the real terminal connected straight to it.
/// The command travels through a private file, and the shell announces its start and end with marks.
namespace qorvane::terminal {

/// Ctrl+]: returns to the program and leaves the command running.
inline constexpr char detach_key = '\x1d';

enum class AttachStatus {
  done,
  detached,
  ended,     ///< the shell itself has ended
  untold,    ///< the shell took the line and is back at its prompt without having told how the command ended
  replaced,  ///< the shell replaced itself with a new one of its kind (`exec bash`), which waits at its own prompt
};

struct AttachResult {
  AttachStatus status = AttachStatus::done;
  std::string command;
  int returncode = -1;
  std::string cwd;     ///< where a finished command left the shell
  std::string output;  ///< as plain text
  bool fullscreen = false;
  bool started = false;  ///< the shell told that the command began
};

/// The user's side of an attachment.
struct AttachTarget {
  TerminalArbiter& arbiter = get_arbiter();
  int screen_fd = 1;
  std::function<void(std::string_view text)> mirror;  ///< also gets what is shown
};

/// No value when the command could not be attached and nothing was sent. Throws TerminalBusy.
std::optional<AttachResult> run_attached(InteractiveSession& shell, const std::string& command,
                                         const AttachTarget& target = {});
/// Returns to the detached command, first showing what it has printed meanwhile. No value without
/// one. Throws TerminalBusy.
std::optional<AttachResult> resume_attached(InteractiveSession& shell, const AttachTarget& target = {});

/// The command the user detached from, until its end has been noticed.
std::optional<std::string> detached_command(runtime::ShellSession& session);
/// Whether a detached command still runs. Nothing may be typed into the shell meanwhile.
bool is_busy(runtime::ShellSession& session);
std::string busy_message(runtime::ShellSession& session);
/// A detached command that has finished, once.
std::optional<AttachResult> take_finished(runtime::ShellSession& session);
/// What the model and the chat history get of the command.
std::string summary_for_model(const AttachResult& result);

/// A Ctrl+C typed while the prompt was still closing is owed to the command that follows.
void note_early_interrupt();
void clear_early_interrupt();

}  // namespace qorvane::terminal
