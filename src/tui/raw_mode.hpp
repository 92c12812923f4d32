#pragma once

#include <termios.h>

#include <optional>

namespace qorvane::tui {

/// While it lives, a terminal hands over every key at once, without echo and without making signals of them. The
/// earlier mode also returns when the process exits meanwhile. Does nothing for a descriptor that is no terminal.
class RawMode {
 public:
  explicit RawMode(int fd);
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode();

 private:
  static void restore_outermost();
  void restore() const;

  int fd_;
  std::optional<termios> saved_;
};

}  // namespace qorvane::tui
