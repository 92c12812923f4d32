#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/event.hpp"
#include "tui/canvas.hpp"
#include "tui/key_bindings.hpp"
#include "tui/viewport.hpp"

namespace qorvane::tui {

/// A terminal other than the process's own. The caller keeps the descriptors open.
struct Tty {
  int input = -1;
  int output = -1;
};

struct AppOptions {
  /// On the alternate screen, with prints held until it ends. Otherwise below the output, with prints landing above.
  bool full_screen = false;
  MouseMode mouse = MouseMode::off;
  /// Whether an inline application disappears when it ends; otherwise its last frame stays.
  bool erase_when_done = false;
  StyleSheet styles;
  std::optional<Tty> tty;
  /// The least time between two frames: requests in between are drawn together once it has passed.
  Seconds min_frame_gap{};
  /// Whether every timer draws a frame after it; otherwise a timer asks with `invalidate` when it changed something.
  bool timers_redraw = true;
  /// How long a lone Esc waits before it counts as the Esc key rather than the start of Alt or an arrow.
  Seconds escape_gap = 30ms;
  /// Whether the layout follows standard output's size with `COLUMNS` and `LINES` winning, rather than the size of
  /// the terminal it draws on.
  bool stated_size = false;
  /// Whether what was typed before the run began is taken in before the first frame, so that the first frame
  /// already shows it.
  bool typed_first = false;
};

/// An interactive program on the terminal: it draws a frame, waits for input or a timer, acts, and draws again. Only
/// what changed is written, and nothing happens while idle. It runs on the thread that calls `run`, as do all its
/// callbacks; `exit`, `invalidate`, `post` and `running` are safe from any thread. The terminal is restored on every
/// way out. Ctrl+C arrives as a key. Ctrl+L, unless bound, draws the application afresh: inline in its place, so what
/// was printed above it stays, and on a full screen over a cleared terminal.
class Application {
 public:
  /// `draw` gets the whole terminal; an inline application takes the rows down to the last one it draws on.
  Application(AppOptions options, std::function<void(const Canvas&)> draw);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application();

  KeyBindings& keys();
  /// Blocks until `exit`, or until `stop` is set. False when the input ended instead. What a callback throws passes
  /// through. It can be run again; an `exit` from before the run ends it at once.
  bool run(const Event& stop = {});
  void exit();
  bool running() const;
  /// Whether this is the frame drawn after `exit`, which stays in the scrollback.
  bool done() const;
  /// Asks for a new frame. One follows every input and posted call anyway, and every timer unless the options say
  /// otherwise.
  void invalidate();
  /// Writes a sequence that draws nothing, such as a clipboard request, straight to the terminal.
  void control(std::string_view sequence);
  /// Runs `work` on the application's thread, during this run or the next.
  void post(std::function<void()> work);

  /// Timers count from the start of the run, or from now during one. Those of a run end with it.
  void after(Seconds delay, std::function<void()> action);
  void every(Seconds interval, std::function<void()> action);

  Size size() const;
  void set_styles(StyleSheet styles);
  void set_mouse(MouseMode mode);
  /// Clears the terminal and draws afresh.
  void clear_screen();
  /// Gives the terminal back, in its earlier modes, while `work` runs: for an editor or a job-control stop.
  void suspend(const std::function<void()>& work);

  /// When the event being handled was read. The events of one read share it, so that how long the handling of
  /// one took never parts it from the next.
  TimePoint read_at() const;

  /// The frame at that size, and the handling of one event, without a terminal; `read_at` tells events of one read.
  Frame render(Size size);
  void feed(const InputEvent& event, std::optional<TimePoint> read_at = {});
  /// Runs the timers that are due, without a terminal.
  void run_timers();

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

/// The keys that an application had read but not used when it ended. The next one starts with them, unless taken.
std::vector<Key> take_typeahead();
/// Adds a key to them, after those that wait.
void add_typeahead(Key key);
/// Removes every press of one key from them. False when there was none.
bool drop_typeahead(std::string_view name);
/// Drops those keys, and the bytes waiting on standard input.
void discard_typeahead();

}  // namespace qorvane::tui
