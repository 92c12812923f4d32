#include "terminal/arbiter.hpp"

#include <gtest/gtest.h>

#include "support/sandbox.hpp"
#include "support/user_terminal.hpp"

namespace qorvane::terminal {
namespace {

using enum KeyName;

TEST(KeyParser, DecodesWholeKeysWhereverTheInputIsCut) {
  const std::vector<std::pair<Strings, std::vector<Key>>> cases = {
      {{"\x1b\x1b[A"}, {{escape}, {up}}},
      {{"\x1b", "b"}, {{alt, "b"}}},
      {{"\x1b[1;", "5A\x1b[15~\x1bOP\x1bO", "H"}, {{up}, {unknown}, {unknown}, {home}}},
      {{"\x1b[200~a\r", "\tb\x1b[20", "1~\x1b[201~"}, {{paste, "a\r\tb"}, {paste, ""}}},
      {{"\xc3", "\xa9\xff"}, {{text, "é\uFFFD"}}},
      {{"ab\n\r\x7f\x1d\x03"}, {{text, "ab"}, {enter}, {enter}, {backspace}, {ctrl, "]"}, {ctrl, "c"}}},
  };
  for (const auto& [chunks, expected] : cases) {
    KeyParser parser;
    std::vector<Key> keys;
    for (const std::string& chunk : chunks) std::ranges::copy(parser.feed(chunk), std::back_inserter(keys));
    EXPECT_EQ(keys, expected) << quote_literal(join(chunks, "|"));
  }
}

struct Arbiter : testing::Test {
  test::UserTerminal user;
  TerminalArbiter arbiter{user.fd()};
};

TEST_F(Arbiter, NestedHoldsRestoreTheOuterModeAndThenThePristineOne) {
  const tcflag_t pristine = user.local_flags();
  {
    const auto outer = arbiter.hold("outer");
    {
      auto inner = arbiter.hold("inner", {.mode = Mode::raw, .raw_bytes = true});
      EXPECT_FALSE(user.local_flags() & ISIG);
      user.type("\x03\x1b[A");
      EXPECT_FALSE(inner.read_key());
      EXPECT_EQ(inner.read_bytes(), "\x03\x1b[A");
    }
    EXPECT_EQ(user.local_flags(), pristine & ~tcflag_t{ECHO | ICANON});
    set_nonblocking(user.fd());
  }
  EXPECT_EQ(user.local_flags(), pristine);
  EXPECT_FALSE(fcntl(user.fd(), F_GETFL) & O_NONBLOCK);
}

TEST_F(Arbiter, AnotherThreadIsToldWhoHoldsTheTerminalOrWaitsItsTurn) {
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
  EXPECT_EQ(read_some(user.fd()), "line\n");
}

TEST_F(Arbiter, ReadsLinesALoneEscapeAndTheEndOfInput) {
  auto keys = arbiter.hold("input-line");
  user.type(
      "junk\x15"
      "ab  cd  \x17é\x7f!\r\x1b");
  EXPECT_EQ(keys.read_line(), "ab  !");
  EXPECT_EQ(keys.read_key(), Key{escape});
  user.hang_up();
  EXPECT_EQ(keys.read_key(), Key{eof});
  EXPECT_FALSE(keys.read_line());
}

TEST(ArbiterWithoutTerminal, HoldsSucceedAndReadNothing) {
  const Pipe pipe = make_pipe();
  TerminalArbiter arbiter(pipe.read.get());
  auto keys = arbiter.hold("approval");
  EXPECT_FALSE(keys.interactive());
  EXPECT_FALSE(keys.read_key());
}

}  // namespace
}  // namespace qorvane::terminal
