/*
 * Puts a terminal into raw input and restores the saved mode from the destructor or, through one
 * shared atomic pointer, from exit handlers.
 */
#include "tui/raw_mode.hpp"

#include "base/exit.hpp"

namespace qorvane::tui {
namespace {

std::atomic<const RawMode*> outermost = nullptr;

}  // namespace

RawMode::RawMode(int fd) : fd_(fd) {
  termios mode{};
  // saved_ stays empty, which makes restore do nothing.
  if (tcgetattr(fd, &mode) != 0) return;
  saved_ = mode;

  static std::once_flag registered;
  std::call_once(registered, [] {
    at_exit(restore_outermost);
    at_forced_exit(restore_outermost);
  });
  const RawMode* none = nullptr;
  // Takes effect only while no other object is registered. A nested one on the same terminal has
  // saved a mode that is already raw, which exit must not bring back.
  outermost.compare_exchange_strong(none, this);

  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &mode);
}

RawMode::~RawMode() {
  const RawMode* self = this;
  outermost.compare_exchange_strong(self, nullptr);
  restore();
}

void RawMode::restore_outermost() {
  if (const RawMode* mode = outermost.exchange(nullptr)) mode->restore();
}

void RawMode::restore() const {
  if (saved_) tcsetattr(fd_, TCSANOW, &*saved_);
}

}  // namespace qorvane::tui
