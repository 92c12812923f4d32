/*
 * Redraws a block in place at the terminal from a background thread, and builds the spinner on top
 * of that. `Live` is a thin handle: the display behind it is shared with its thread, so it may
 * outlast the handle until that thread ends. The display counts as shown while `ticking_` holds an
 * event, and a refresh without one does nothing. Its own mutex is taken before it calls the
 * screen.
 */
#include "tui/live.hpp"

#include <unistd.h>

#include "base/error.hpp"
#include "base/exit.hpp"
#include "base/thread.hpp"
#include "tui/painter.hpp"
#include "tui/widgets.hpp"

namespace qorvane::tui {
namespace {

std::atomic<int> displays_shown = 0;

void show_cursor_at_forced_exit() {
  constexpr std::string_view show_cursor = "\x1b[?25h";
  if (displays_shown > 0) std::ignore = ::write(screen().fd(), show_cursor.data(), show_cursor.size());
}

}  // namespace

class Live::Display : public Overlay, public std::enable_shared_from_this<Display> {
 public:
  Display(Console& console, std::function<Block()> content, const LiveOptions& options)
      : console_(console), content_(std::move(content)), options_(options) {}

  void resume() {
    const std::lock_guard lock(mutex_);
    if (stopped_ || ticking_ || !console_.is_terminal()) return;
    static std::once_flag registered;
    std::call_once(registered, at_forced_exit, show_cursor_at_forced_exit);
    ticking_.emplace();
    ++displays_shown;
    // Comes after `ticking_` is set, as a refresh would return at once without it, and before the
    // screen adds the display, so that a frame is ready.
    refresh();
    screen().add(*this);
    // The thread holds the display itself and its own copy of the event, so a later `resume` with
    // a new event does not keep an old thread going.
    run_in_background("live-display", [self = shared_from_this(), paused = *ticking_] {
      while (!paused.wait_for(self->options_.interval)) self->refresh();
    });
  }

  void pause() {
    // Waits for a frame that is being drawn under the same mutex; hence `content` is not running
    // for a refresh once this returns.
    const std::lock_guard lock(mutex_);
    if (!ticking_) return;
    std::exchange(ticking_, std::nullopt)->set();
    screen().remove(*this);
    --displays_shown;
  }

  void stop() {
    const std::lock_guard lock(mutex_);
    if (std::exchange(stopped_, true)) return;
    pause();
    // Printed once the region is gone, and also on a console that is no terminal, where no frame
    // was shown.
    if (!options_.transient) best_effort("print the last frame of a live display", [&] { console_.print(content_()); });
    content_ = nullptr;
  }

  void refresh() {
    const std::lock_guard lock(mutex_);
    if (!ticking_) return;
    best_effort("refresh a live display", [&] {
      Grid frame = draw();
      screen().update(*this, [&] { frame_ = std::move(frame); });
    });
  }

  std::string hide() override { return painter_.erase(screen().size().columns); }
  std::string show() override { return painter_.paint(frame_, console_.color_depth()); }

 private:
  Grid draw() const {
    const auto theme = console_.theme();
    const Size size = screen().size();
    // Cut below to one row less than the screen has: 24 rows show at most 23, and a height of 0
    // still shows 1.
    Lines lines = content_().render({*theme, size.columns});
    // Rows that scrolled off the top could not be erased again.
    lines.resize(std::min<size_t>(lines.size(), std::max(size.rows - 1, 1)));
    for (Line& line : lines) underlay(line, theme->resolve("foreground"));
    return Grid::from_lines(lines, size.columns);
  }

  Console& console_;
  std::function<Block()> content_;
  const LiveOptions options_;
  // Recursive, as `resume` calls `refresh` and `stop` calls `pause` with the lock held.
  std::recursive_mutex mutex_;
  std::optional<Event> ticking_;  ///< while shown: the event that ends its thread
  bool stopped_ = false;
  // Under the screen's lock.
  Grid frame_;
  Painter painter_;
};

Live::Live(Console& console, std::function<Block()> content, const LiveOptions& options)
    : display_(std::make_shared<Display>(console, std::move(content), options)) {
  resume();
}

void Live::refresh() { display_->refresh(); }
void Live::pause() { display_->pause(); }
void Live::resume() { display_->resume(); }
void Live::stop() { display_->stop(); }

Status::Status(std::string_view markup, Console& target)
    : message_(std::make_shared<Locked<Text>>(Text::from_markup(markup))) {
  // Shares the message and does not capture `this`, so that a replaced message shows in the next
  // frame.
  auto content = [message = message_, started = Clock::now()] {
    return Block(spinner(message->get(), elapsed_since(started)));
  };
  if (const auto region = target.region()) {
    region_status_ = region->show_status(std::move(content));
  } else {
    live_ = std::make_unique<Live>(target, std::move(content), LiveOptions{.interval = 80ms});
  }
}

std::function<void(std::string_view)> Status::updater() const {
  return [message = message_](std::string_view markup) { message->set(Text::from_markup(markup)); };
}

}  // namespace qorvane::tui
