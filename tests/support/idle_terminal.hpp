#pragma once

#include <fcntl.h>
#include <unistd.h>

#include "base/files.hpp"
#include "tui/screen.hpp"

namespace qorvane::test {

/// Lets an application really run: its input stays open and silent, and what it draws is dropped.
struct IdleTerminal {
  IdleTerminal() {
    dup2(input.read.get(), STDIN_FILENO);
    tui::screen().redirect(open_file("/dev/null", O_WRONLY).release());
  }

  Pipe input = make_pipe();
};

}  // namespace qorvane::test
