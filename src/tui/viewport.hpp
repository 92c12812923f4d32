#pragma once

#include <string>

#include "tui/painter.hpp"
#include "tui/screen.hpp"

namespace qorvane::tui {

enum class MouseMode { off, buttons, hover };

/// An application's part of the screen, with the terminal modes that go with it. Changed only inside
/// `Screen::update`.
class Viewport : public Overlay {
 public:
  Viewport(const Screen& screen, bool full_screen) : screen_(screen), full_screen_(full_screen) {}

  std::string hide() override;
  std::string show() override;
  std::string withdraw() override;
  bool interactive() const override { return true; }
  bool covers_screen() const override { return full_screen_; }

  /// As `withdraw`, but an inline frame stays in the scrollback.
  std::string leave();
  /// The next `show` starts from a cleared screen.
  void clear() { clear_ = true; }
  /// The row of the frame that the terminal's cursor is in.
  int cursor_row() const { return painter_.cursor_row(); }

  Grid grid;
  ColorDepth depth = ColorDepth::plain;
  MouseMode mouse = MouseMode::off;

 private:
  std::string switch_mouse(MouseMode mode);
  std::string leave_modes();
  /// Notes, for the next start, modes that a kill would leave on the terminal.
  void note_modes(bool alternate_screen);

  const Screen& screen_;
  const bool full_screen_;
  Painter painter_;
  bool entered_ = false;
  bool clear_ = false;
  bool noted_ = false;
  MouseMode reporting_ = MouseMode::off;
};

}  // namespace qorvane::tui
