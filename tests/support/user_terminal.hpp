/*
 * Opens both ends of a pseudo-terminal and collects on a background thread what is written to the
 * device, so a test can look at it at any time. Typed keys go in at the master and pass through
 * the terminal's current mode.
 */
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/locked.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"

namespace qorvane::test {

/// A pseudo-terminal that stands in for the user's: the code under test gets `fd()`, and the test
/// types and watches at the other end.
class UserTerminal {
 public:
  UserTerminal() : master_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    // The device can be opened only after it has been granted and unlocked.
    grantpt(master_.get());
    unlockpt(master_.get());
    device_ = open_file(ptsname(master_.get()), O_RDWR | O_NOCTTY);
    resize(80, 24);
    // Reading all the time also keeps the terminal's buffer from filling up, which would block the
    // code that writes to it.
    reader_done_ = run_in_background("user-terminal", [this] {
      while (wait_readable(master_.get(), {}, stop_)) *shown_.lock() += read_some(master_.get()).value_or("");
    });
  }
  ~UserTerminal() { hang_up(); }

  int fd() const { return device_.get(); }
  void type(std::string_view keys) const { write_all(master_.get(), keys); }
  std::string shown() const { return shown_.get(); }
  bool shows(std::string_view text) const { return contains(*shown_.lock(), text); }
  void clear() { shown_.set({}); }

  void resize(unsigned short columns, unsigned short rows) const {
    const winsize size{.ws_row = rows, .ws_col = columns};
    ioctl(master_.get(), TIOCSWINSZ, &size);
  }
  tcflag_t local_flags() const {
    termios attributes{};
    tcgetattr(fd(), &attributes);
    return attributes.c_lflag;
  }
  // The reader must be done before the master is closed, as it waits on that descriptor. After a
  // test's own call, the destructor's finds the reader finished.
  void hang_up() {
    stop_.set();
    reader_done_.wait();
    master_.reset();
  }

 private:
  Fd master_;
  Fd device_;
  Locked<std::string> shown_;
  Event stop_;
  Event reader_done_;
};

}  // namespace qorvane::test
