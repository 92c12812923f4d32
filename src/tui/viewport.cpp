/*
 * Builds the escape sequences that put an application's frame on the terminal and take it off
 * again. The caller gets them as strings to write; only the forced-exit handler writes by itself.
 * The first show enters the modes, and withdraw or leave resets that state through leave_modes, so
 * a later show enters them afresh.
 */
#include "tui/viewport.hpp"

#include <unistd.h>

#include "base/exit.hpp"
#include "tui/left_modes.hpp"

namespace qorvane::tui {
namespace {

constexpr std::string_view enter_alternate = "\x1b[?1049h";
constexpr std::string_view leave_alternate = "\x1b[?1049l\x1b[?25h";
constexpr std::string_view paste_on = "\x1b[?2004h";
constexpr std::string_view paste_off = "\x1b[?2004l";
constexpr std::string_view clear_screen = "\x1b[H\x1b[2J";

/// The descriptor of the terminal that is on its alternate screen, or -1.
std::atomic<int> alternate_fd = -1;

void leave_alternate_at_forced_exit() {
  const int fd = alternate_fd;
  if (fd < 0) return;
  // Nobody prints the string of leave_modes on this path, so the handler writes to the descriptor
  // itself.
  std::ignore = ::write(fd, leave_alternate.data(), leave_alternate.size());
  note_modes_given_back(fd);
}

std::string mouse_sequence(MouseMode mode, char on_or_off) {
  if (mode == MouseMode::off) return "";
  return fmt::format("\x1b[?1000{0}\x1b[?{1}{0}\x1b[?1006{0}", on_or_off, mode == MouseMode::hover ? 1003 : 1002);
}

}  // namespace

std::string Viewport::hide() { return painter_.erase(screen_.size().columns); }

std::string Viewport::show() {
  std::string out;
  if (!std::exchange(entered_, true)) {
    out += paste_on;
    if (full_screen_) {
      static std::once_flag registered;
      std::call_once(registered, at_forced_exit, leave_alternate_at_forced_exit);
      alternate_fd = screen_.fd();
      out += enter_alternate;
      // Sets the flag that the next step consumes, so the new screen is cleared and the painter
      // forgets its old frame in this same call.
      clear();
      note_modes(true);
    }
  }
  if (std::exchange(clear_, false)) {
    out += clear_screen;
    painter_.forget();
  }
  out += switch_mouse(mouse);
  return out + painter_.paint(grid, depth);
}

std::string Viewport::withdraw() {
  const std::string erased = full_screen_ ? "" : hide();
  return erased + leave_modes();
}

std::string Viewport::leave() {
  const std::string below = full_screen_ ? "" : painter_.leave();
  return below + leave_modes();
}

std::string Viewport::switch_mouse(MouseMode mode) {
  if (mode == reporting_) return "";
  if (mode != MouseMode::off) note_modes(full_screen_);
  // The old mode is switched off with its own number before the new one starts: buttons to hover
  // sends 1002 off, then 1003 on.
  return mouse_sequence(std::exchange(reporting_, mode), 'l') + mouse_sequence(mode, 'h');
}

void Viewport::note_modes(bool alternate_screen) {
  if (!std::exchange(noted_, true)) note_modes_taken(screen_.fd(), alternate_screen);
}

std::string Viewport::leave_modes() {
  entered_ = false;
  if (full_screen_) alternate_fd = -1;
  if (std::exchange(noted_, false)) note_modes_given_back(screen_.fd());
  return switch_mouse(MouseMode::off).append(paste_off).append(full_screen_ ? leave_alternate : "");
}

}  // namespace qorvane::tui
