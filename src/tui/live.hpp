#pragma once

#include <functional>
#include <memory>

#include "base/clock.hpp"
#include "tui/console.hpp"

namespace qorvane::tui {

struct LiveOptions {
  Seconds interval = 100ms;
  bool transient = true;  ///< off: the last frame is printed when the display stops
};

/// A region below the ordinary output that is redrawn in place by a thread of its own. Prints land above it, only
/// what changed is written, and its frames never reach the console's sink. On a console that is no terminal it draws
/// nothing. Every call is safe from any thread.
class Live {
 public:
  /// Starts at once. `content` is called for each frame, and never after `pause` or `stop` has returned; it must not
  /// wait for a thread that may be pausing the display.
  Live(Console& console, std::function<Block()> content, const LiveOptions& options = {});
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;
  ~Live() { stop(); }

  /// Draws a frame now.
  void refresh();
  /// Takes the region off the screen until `resume`.
  void pause();
  void resume();
  void stop();

 private:
  class Display;
  std::shared_ptr<Display> display_;
};

/// A spinner with a message for as long as it lives: in the open status region's row, else in a live display.
class Status {
 public:
  explicit Status(std::string_view markup, Console& target = console());
  /// Replaces the message.
  void update(std::string_view markup) const { updater()(markup); }
  /// As `update`, for a thread that may outlive this object.
  std::function<void(std::string_view markup)> updater() const;

 private:
  std::shared_ptr<Locked<Text>> message_;
  ScopeExit region_status_;
  std::unique_ptr<Live> live_;
};

}  // namespace qorvane::tui
