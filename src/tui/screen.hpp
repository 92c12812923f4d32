#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/scope.hpp"
#include "tui/style.hpp"

namespace qorvane::tui {

struct Size {
  int columns = 80;
  int rows = 24;

  bool operator==(const Size&) const = default;
};

/// The size of the terminal behind `fd`. `COLUMNS` and `LINES` count only where `fd` is no terminal, since an
/// exported value goes stale at the first resize; `fallback` stands in for what nothing tells.
Size terminal_size(int fd, Size fallback = {});
/// The same, with `COLUMNS` and `LINES` winning over the terminal: for screens whose layout is set by them.
Size stated_terminal_size(int fd, Size fallback = {});
/// What the terminal behind `fd` can show, from `TERM`, `COLORTERM` and `NO_COLOR`.
ColorDepth detect_color_depth(int fd);
bool no_color_requested();
bool stdin_is_terminal();

/// Something redrawn in place below the ordinary output, or over all of it. The screen calls it under its lock.
class Overlay {
 public:
  virtual ~Overlay() = default;
  /// The bytes that take it off the screen, leaving the cursor where output goes on.
  virtual std::string hide() = 0;
  /// The bytes that show it, or bring what is shown up to date.
  virtual std::string show() = 0;
  /// As `hide`, when it gives the terminal up for longer than a print.
  virtual std::string withdraw() { return hide(); }
  /// One that reads keys is never hidden by one that does not.
  virtual bool interactive() const { return false; }
  /// Whether it covers the screen, so that output has to wait until it is gone.
  virtual bool covers_screen() const { return false; }
};

/// An output stream on which ordinary output and overlays take turns: output lands above the newest overlay, and
/// older overlays stay hidden until it is removed.
class Screen {
 public:
  explicit Screen(int fd) : fd_(fd) {}

  int fd() const { return fd_; }
  /// Sends all further output to another descriptor, when standard output is kept for a protocol.
  void redirect(int fd) { fd_ = fd; }
  /// Whether it is a terminal that can move its cursor.
  bool is_terminal() const;
  Size size() const { return terminal_size(fd_); }

  /// Ordinary output. Failures are ignored.
  void write(std::string_view bytes);
  /// A sequence that draws nothing, such as a query: written at once, whatever is shown.
  void control(std::string_view sequence);

  void add(Overlay& overlay);
  /// `farewell` gives the bytes that replace `withdraw`, for an overlay that leaves something behind.
  void remove(Overlay& overlay, const std::function<std::string()>& farewell = {});
  /// Runs `change` under the screen's lock, then brings the overlay up to date if it is the one shown.
  void update(Overlay& overlay, const std::function<void()>& change);
  /// Draws the overlay shown afresh where it stands, for Ctrl+L: what something else wrote over it goes.
  void redraw();
  /// Hides every overlay until the scope ends: for handing the terminal to another program.
  ScopeExit suspend();

 private:
  Overlay* top() const;
  std::string release_held();
  void rearrange(const std::function<void()>& change, const std::function<std::string()>& farewell = {});
  void note_line_state(std::string_view output);
  void send_frame(const std::string& bytes) const;

  std::atomic<int> fd_;
  std::recursive_mutex mutex_;
  std::vector<Overlay*> overlays_;
  int suspended_ = 0;
  std::string held_;  ///< an unfinished line below an overlay, or everything behind one that covers the screen
  bool mid_line_ = false;
};

/// The process's standard output.
Screen& screen();

/// Shows what is printed on the alternate screen until the scope ends.
ScopeExit alt_screen();

}  // namespace qorvane::tui
