/*
 * Checks how holders share one terminal: the mode each gets, what is left behind between them, and
 * how typed bytes become keys. The tests type at the master end and compare the device's flags,
 * the keys read and the text shown.
 */
#include "terminal/arbiter.hpp"

#include <gtest/gtest.h>

#include "support/sandbox.hpp"
#include "support/user_terminal.hpp"

namespace qorvane::terminal {
namespace {

struct Arbiter : testing::Test {
  test::UserTerminal user;
  TerminalArbiter arbiter{user.fd()};
};

TEST_F(Arbiter, NestedHoldsRestoreTheOuterModeAndThenThePristineOne) {
  const tcflag_t pristine = user.local_flags();
  {
    const auto outer = arbiter.hold("outer");
    {
      // A second hold on the same thread nests instead of waiting for the first.
      auto inner = arbiter.hold("inner", {.mode = Mode::raw, .raw_bytes = true});
      EXPECT_FALSE(user.local_flags() & ISIG);
      user.type("\x03\x1b[A");
      // With `raw_bytes` the input is not parsed into keys: Ctrl-C and the arrow sequence come
      // unchanged from `read_bytes`.
      EXPECT_FALSE(inner.read_key());
      EXPECT_EQ(inner.read_bytes(), "\x03\x1b[A");
    }
    EXPECT_EQ(user.local_flags(), pristine & ~tcflag_t{ECHO | ICANON});
    // Left set on purpose: the end of the hold must clear it, as checked below.
    set_nonblocking(user.fd());
  }
  // Between holders nobody reads: a line typed then waits for the next one, unseen, as it may be a password.
  EXPECT_EQ(user.local_flags(), pristine & ~tcflag_t{ECHO});
  EXPECT_FALSE(fcntl(user.fd(), F_GETFL) & O_NONBLOCK);
  user.type("hunter2\n");
  auto next = arbiter.hold("next");
  EXPECT_EQ(next.read_line(), "hunter2");
  EXPECT_FALSE(contains(user.shown(), "hunter2"));
}

TEST_F(Arbiter, AnotherThreadIsToldWhoHoldsTheTerminalOrWaitsItsTurn) {
  // An optional, so that the hold can be released in the middle of the test.
  std::optional held = arbiter.hold("approval");
  std::string refusal;
  run_in_background("impatient", [&] {
    try {
      const auto keys = arbiter.hold("bg-input", {.timeout = 50ms});
    } catch (const TerminalBusy& busy) {
      refusal = busy.what();
    }
  }).wait();
  EXPECT_EQ(refusal, "'bg-input' could not acquire the terminal within 0.05s; it is held by 'approval'");

  std::string owner;
  const Event served = run_in_background("patient", [&] {
    // No timeout means waiting without limit, until `held.reset()` below.
    const auto keys = arbiter.hold("next", {.timeout = std::nullopt});
    owner = arbiter.current_owner();
  });
  held.reset();
  served.wait();
  EXPECT_EQ(owner, "next");
}

TEST_F(Arbiter, NoKeyIsLostWhenTheTerminalIsHandedOver) {
  auto keys = arbiter.hold("bg-input");
  EXPECT_FALSE(keys.read_key(1ms));
  auto editor = arbiter.hold("editor", {.mode = Mode::external});
  user.type("line\n");
  EXPECT_FALSE(editor.read_key(20ms));
  // The editor's hold takes no keys itself, so the line is still there for a program that reads
  // the descriptor directly.
  EXPECT_EQ(read_some(user.fd()), "line\n");
}

TEST_F(Arbiter, ReadsLinesRunsOfTextPastesALoneEscapeAndTheEndOfInput) {
  auto keys = arbiter.hold("input-line");
  // Ctrl-U drops "junk", Ctrl-W drops "cd  " with its trailing blanks, and one backspace removes
  // both bytes of "é", which leaves "ab  !".
  user.type(
      "junk\x15"
      "ab  cd  \x17é\x7f!\r");
  EXPECT_EQ(keys.read_line(), "ab  !");
  // The mouse report gives no key, the paste stays one key despite its newline, and the last
  // escape counts as a key since nothing follows it.
  user.type("a é\n\x1b[<0;1;1M\x1b[200~b\nc\x1b[201~\x17\x1b");
  for (const Key& key : {Key{"text", "a é"}, Key{"enter"}, Key{"paste", "b\nc"}, Key{"ctrl+w"}, Key{"escape"}}) {
    EXPECT_EQ(keys.read_key(), key);
  }
  user.hang_up();
  EXPECT_EQ(keys.read_key(), Key{"eof"});
  EXPECT_FALSE(keys.read_line());
}

TEST_F(Arbiter, TheKeysOfOneReadShareItsTimeHoweverLongTheReaderTakes) {
  auto keys = arbiter.hold("approval");
  user.type("y\r");
  EXPECT_EQ(keys.read_key(), (Key{"text", "y"}));
  const TimePoint first = keys.read_at();
  std::this_thread::sleep_for(50ms);  // as a busy machine may leave a reader before it reads on
  EXPECT_EQ(keys.read_key(), Key{"enter"});
  EXPECT_EQ(keys.read_at(), first);
  // This comes in a read after the pause, so its time is at least 50 ms later.
  user.type("\r");
  EXPECT_EQ(keys.read_key(), Key{"enter"});
  EXPECT_GE(keys.read_at() - first, 50ms);
}

TEST(ArbiterWithoutTerminal, HoldsSucceedAndReadNothing) {
  // The write end stays open, so the missing key is not due to an end of input.
  const Pipe pipe = make_pipe();
  TerminalArbiter arbiter(pipe.read.get());
  auto keys = arbiter.hold("approval");
  EXPECT_FALSE(keys.interactive());
  EXPECT_FALSE(keys.read_key());
}

}  // namespace
}  // namespace qorvane::terminal
