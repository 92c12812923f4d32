#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/shell_session.hpp"
#include "terminal/arbiter.hpp"
#include "terminal/interactive_session.hpp"

/// The full-screen list of terminals with a live picture of each, and the two ways into one: watching it
/// (observe) and handing it the real terminal (enter).
namespace qorvane::fleet {

/// What a nested instance writes when its user types /back, /q or /quit there.
inline constexpr std::string_view detach_marker = "\x1b]777;QORVANE_DETACH\x07";
/// Ctrl+]: leaves an entered terminal from this side.
inline constexpr char force_detach_key = '\x1d';

/// "59s", "1.5m", "2.0h".
std::string age_text(double seconds);

/// Finds the detach marker in a stream of output, also when it is split across pieces.
class DetachScanner {
 public:
  /// What to show of `bytes`, and whether the marker came. A tail that may begin the marker is held back.
  std::pair<std::string, bool> feed(std::string_view bytes);

 private:
  std::string held_;
};

enum class AttachEnd { detached, exited };
/// The user's side of an attachment.
struct AttachScreen {
  terminal::TerminalArbiter& arbiter = terminal::get_arbiter();
  int screen_fd = 1;
  /// When set, and the screen is a terminal: kept on its top row, while the program gets the rows below and is
  /// asked to repaint them.
  std::string header;
};
/// Relays keys to the pseudo-terminal and its output to the screen until the user detaches (Ctrl+], the detach
/// marker, SIGQUIT) or the program ends. Throws TerminalBusy when the terminal cannot be had within 2 s.
AttachEnd attach_pty(terminal::InteractiveSession& pty, const AttachScreen& screen = {});

/// Reads the session's screen until q, Esc or Ctrl+C.
void observe_session(const runtime::SessionPtr& session, const std::string& name, const std::string& command);
/// Connects the real terminal to the session's pseudo-terminal until the user detaches or it ends.
void enter_session(const runtime::SessionPtr& session, const std::string& name, const std::string& command);
/// A panel about one terminal.
void show_terminal_detail(const std::string& name, const std::string& command, const runtime::SessionPtr& session,
                          double created_at, bool alive);

/// Runs the manager until the user leaves, enters or observes. `create` makes a terminal as /term <name> does.
void show_terminal_manager(const runtime::SessionPtr& primary, const std::function<void(const std::string&)>& create);

}  // namespace qorvane::fleet
