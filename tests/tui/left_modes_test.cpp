#include "tui/left_modes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "support/sandbox.hpp"
#include "support/user_terminal.hpp"

namespace qorvane::tui {
namespace {

constexpr std::string_view leave_alternate = "\x1b[?1049l";

/// Another instance that took the modes of `terminal` and runs until it is killed.
pid_t instance_that_took_modes(const test::UserTerminal& terminal) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    note_modes_taken(terminal.fd(), true);
    std::ignore = ::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  char byte = 0;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  return child;
}

TEST(LeftModes, OnlyTheModesOfAnInstanceThatIsGoneArePutRight) {
  test::UserTerminal terminal;
  const Path notes = test::sandbox() / "screens";
  keep_mode_notes_in(notes);
  const Path note = notes / replace_all(trim(::ttyname(terminal.fd()), "/"), "/", "_");

  const pid_t other = instance_that_took_modes(terminal);
  put_right_left_modes(terminal.fd());
  EXPECT_TRUE(exists(note));  // its instance still has the screen
  EXPECT_FALSE(terminal.shows(leave_alternate));

  // Its id, now another process's: the parent of this test runs, but it is not what wrote the note.
  const std::string written = read_bytes(note);
  write_bytes(note, fmt::format("{} 1 {}", ::getppid(), split_words(written).at(2)));
  put_right_left_modes(terminal.fd());
  EXPECT_TRUE(test::eventually([&] { return terminal.shows(leave_alternate); }));
  EXPECT_FALSE(exists(note));

  write_bytes(note, written);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  terminal.clear();
  put_right_left_modes(terminal.fd());
  EXPECT_TRUE(test::eventually([&] { return terminal.shows(leave_alternate); }));
  EXPECT_FALSE(exists(note));
}

}  // namespace
}  // namespace qorvane::tui
