/*
 * Checks what really ends up on a terminal when frames, prints, live regions and applications
 * write to it. The bytes are replayed in libvterm and the resulting rows compared, so any bytes
 * that give the right picture pass. The OnTerminal tests point the shared screen at a terminal of
 * their own and run applications in the background, so they wait for a picture before the next
 * step.
 */
#include "tui/screen.hpp"

#include <vterm.h>

#include <random>

#include "base/env.hpp"
#include "base/utf8.hpp"
#include "support/sandbox.hpp"
#include "support/user_terminal.hpp"
#include "tui/application.hpp"
#include "tui/live.hpp"
#include "tui/painter.hpp"
#include "tui/table.hpp"
#include "tui/widgets.hpp"

namespace qorvane::tui {
namespace {

using test::eventually;
using testing::ElementsAre;

/// What a terminal shows after these bytes, without trailing blanks and blank rows.
Strings emulate(std::string_view bytes, Size size = {}) {
  // The deleter frees the terminal on every way out; the screen obtained from it belongs to it and
  // is not freed separately.
  const std::unique_ptr<VTerm, decltype(&vterm_free)> terminal(vterm_new(size.rows, size.columns), vterm_free);
  vterm_set_utf8(terminal.get(), 1);
  VTermScreen* display = vterm_obtain_screen(terminal.get());
  vterm_screen_enable_altscreen(display, 1);
  vterm_screen_reset(display, 1);
  vterm_input_write(terminal.get(), bytes.data(), bytes.size());
  Strings rows;
  for (int y = 0; y < size.rows; ++y) {
    std::string row;
    for (int x = 0; x < size.columns;) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(display, {y, x}, &cell);
      // An empty cell holds 0 and is read as a blank. Only the first code point of a cell is
      // taken.
      append_utf8(row, cell.chars[0] == 0 ? ' ' : cell.chars[0]);
      // A wide character covers two cells; stepping by its width keeps the second from being read
      // as a character of its own.
      x += cell.width;
    }
    rows.push_back(trim_right(row));
  }
  return split_lines(trim_right(join(rows, "\n")));
}

TEST(Painter, EveryFrameEndsUpOnTheTerminalBelowWhatWasThere) {
  const Strings words = {"a", "wide你好", "  ", "好", "a longer run of text"};
  // The fixed seed gives the same frames in each run, so a failure can be repeated from its frame
  // number.
  std::mt19937 random(1);
  const auto below = [&](size_t limit) { return static_cast<int>(random() % limit); };
  Painter painter;
  std::string bytes = "earlier\r\n";
  for (int frame = 0; frame < 200; ++frame) {
    Grid grid(12);
    // Up to seven words land at random places in four rows, so frames grow, shrink and overwrite
    // halves of wide characters.
    for (int puts = below(8); puts > 0; --puts) {
      grid.put({below(12), below(4)}, words[below(words.size())], {.on = static_cast<uint16_t>(below(2))}, 12);
    }
    bytes += painter.paint(grid, ColorDepth::rgb);
    // All bytes since the start are replayed, because each paint builds on what the earlier ones
    // left on the terminal. The line printed before the first frame must survive.
    ASSERT_EQ(join(emulate(bytes, {12, 8}), "\n"), trim_right("earlier\n" + join(grid.picture(), "\n"))) << frame;
    // The same grid again must cost no bytes.
    ASSERT_EQ(painter.paint(grid, ColorDepth::rgb), "");
  }
  EXPECT_THAT(emulate(bytes + painter.erase(12) + "later", {12, 8}), ElementsAre("earlier", "later"));
}

TEST(Console, ARowEndsAtItsTextAndPaintsItsBackgroundToTheEdge) {
  // Written blanks would fold onto rows of their own when the terminal is narrowed, and a copy would carry them.
  const auto target = Console::capturing({.width = 16, .depth = ColorDepth::rgb});
  Table table;
  table.add_row({"a", "b"});
  target->print(SurfaceRow(Text("● write")));
  target->print(table);
  target->print(Text("Password: "), {.newline = false});
  const std::string bytes = target->captured();
  EXPECT_EQ(strip_ansi(bytes), "● write\na  b\nPassword: ");

  // emulate() returns text only, so the background is read from a terminal built here.
  const std::unique_ptr<VTerm, decltype(&vterm_free)> terminal(vterm_new(4, 16), vterm_free);
  vterm_set_utf8(terminal.get(), 1);
  VTermScreen* display = vterm_obtain_screen(terminal.get());
  vterm_screen_reset(display, 1);
  // To the emulator "\n" only moves down; without "\r" each line would start where the last one
  // ended.
  const std::string shown = replace_all(bytes, "\n", "\r\n");
  vterm_input_write(terminal.get(), shown.data(), shown.size());
  for (int x = 0; x < 16; ++x) {
    VTermScreenCell cell{};
    vterm_screen_get_cell(display, {0, x}, &cell);
    // The colour is a union, and its rgb part may be read only when this holds.
    ASSERT_TRUE(VTERM_COLOR_IS_RGB(&cell.bg)) << x;
    EXPECT_EQ(std::tuple(cell.bg.rgb.red, cell.bg.rgb.green, cell.bg.rgb.blue), std::tuple(0x16, 0x1b, 0x22)) << x;
  }
}

// `user` is built before the constructor's body runs and destroyed after the destructor's body, so
// the screen never points at a terminal that is gone.
class OnTerminal : public testing::Test {
 protected:
  OnTerminal() {
    env::set("TERM", "xterm");
    screen().redirect(user.fd());
  }
  ~OnTerminal() override { screen().redirect(STDOUT_FILENO); }

  testing::AssertionResult shows(const Strings& rows) const {
    // Output comes from other threads, so the picture is polled until it matches or time runs out.
    if (eventually([&] { return emulate(user.shown()) == rows; })) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the terminal shows:\n" << join(emulate(user.shown()), "\n");
  }

  test::UserTerminal user;
};

TEST_F(OnTerminal, PrintsLandAboveALiveRegionWhoseFramesPassNoSink) {
  Locked<Strings> chunks;
  console().set_sink([&](std::string_view chunk) {
    chunks.lock()->push_back(strip_ansi(chunk));
    // The sink takes the place of the direct output, so it has to pass each chunk on for it to
    // appear.
    screen().write(chunk);
  });
  Live live(console(), [] { return Text("working\nhard"); });
  console().print("one\ntwo");
  // A line without its end cannot stand above the region, so it shows only once the region is
  // paused or stopped.
  console().print("half", {.newline = false});
  EXPECT_TRUE(shows({"one", "two", "working", "hard"}));
  run_in_background("pauser", [&] { live.pause(); }).wait();
  EXPECT_TRUE(shows({"one", "two", "half"}));
  live.resume();
  EXPECT_TRUE(shows({"one", "two", "half", "working", "hard"}));
  live.stop();
  EXPECT_TRUE(shows({"one", "two", "half"}));
  // Two prints, two chunks: neither the frames nor the line break that sets "half" apart from the
  // region went through the sink.
  EXPECT_THAT(chunks.get(), ElementsAre("one\ntwo\n", "half"));
}

TEST_F(OnTerminal, AFullScreenApplicationHoldsPrintsAndLiveRegionsBack) {
  // This application gets no `tty`, so the test's terminal is put in place of standard input. The
  // saved descriptor outlives `restore`, which puts it back.
  const Fd own_input(dup(STDIN_FILENO));
  dup2(user.fd(), STDIN_FILENO);
  const ScopeExit restore([&] { dup2(own_input.get(), STDIN_FILENO); });
  const tcflag_t flags = user.local_flags();
  Application app({.full_screen = true}, [](const Canvas& canvas) { canvas.put({0, 0}, "app"); });
  const Event ended = run_in_background("app", [&] { app.run(); });
  // The application must hold the screen before anything is printed, or the print would not be
  // held back.
  EXPECT_TRUE(shows({"app"}));

  const Live live(console(), [] { return Text("working"); });
  console().print("meanwhile");
  app.exit();
  ended.wait();
  EXPECT_TRUE(shows({"meanwhile", "working"}));
  EXPECT_EQ(user.local_flags(), flags);
}

TEST_F(OnTerminal, AnInlineApplicationPlacesClicksAndRestoresTheTerminalWhenAHandlerThrows) {
  const tcflag_t flags = user.local_flags();
  std::string state = "waiting";
  Application app({.mouse = MouseMode::buttons, .tty = Tty{user.fd(), user.fd()}}, [&](const Canvas& canvas) {
    canvas.write(0, Text(state + "\nbutton"));
    canvas.row(1).on_mouse([&](const Mouse& mouse) { state = fmt::format("clicked at {}", mouse.x); });
  });
  app.keys().bind("escape", [] { throw ValueError("boom"); });
  const Event ended = run_in_background("app", [&] { EXPECT_THROW(app.run(), ValueError); });
  EXPECT_TRUE(shows({"waiting", "button"}));

  // An inline application does not know on which row it starts, so after this click on row 8,
  // column 4 it asks for the cursor. The answer, row 7, makes row 8 its second row, the button.
  // Columns count from 1 here and from 0 in the handler.
  user.type("\x1b[<0;4;8m");
  EXPECT_TRUE(eventually([&] { return user.shows("\x1b[6n"); }));
  user.type("\x1b[7;1R");
  EXPECT_TRUE(shows({"clicked at 3", "button"}));

  user.type("\x1b");
  ended.wait();
  EXPECT_EQ(user.local_flags(), flags);
  // The thrown error must not leave mouse reports or bracketed paste switched on.
  EXPECT_TRUE(eventually([&] { return user.shows("\x1b[?1000l") && user.shows("\x1b[?2004l"); }));
}

/// Keys typed while the program started show in the prompt's first frame, not in a second one.
TEST_F(OnTerminal, WhatWasTypedBeforeTheRunIsInTheFirstFrame) {
  std::string typed;
  Application app({.tty = Tty{user.fd(), user.fd()}, .typed_first = true},
                  [&](const Canvas& canvas) { canvas.write(0, Text("[" + typed + "]")); });
  app.keys().bind_other([&](const Key& key) { typed += key.text; });
  app.keys().bind("escape", [&] { app.exit(); });
  user.type("ab");
  const Event ended = run_in_background("app", [&] { app.run(); });
  EXPECT_TRUE(shows({"[ab]"}));
  user.type("\x1b");
  ended.wait();
  // An empty first frame would have left "[]" among the bytes, even if a later frame replaced it.
  EXPECT_FALSE(user.shows("[]"));
}

/// A card tells a key and an Enter of one read by their time: a busy machine may take its time over the first.
TEST_F(OnTerminal, TheKeysOfOneReadShareItsTimeHoweverLongEachTakes) {
  std::vector<TimePoint> read;
  Application app({.tty = Tty{user.fd(), user.fd()}}, [](const Canvas& canvas) { canvas.write(0, Text("card")); });
  app.keys().bind("down", [&] {
    read.push_back(app.read_at());
    // Time passes between the two handlers, so their times agree only if both come from the read.
    std::this_thread::sleep_for(50ms);
  });
  app.keys().bind("enter", [&] {
    read.push_back(app.read_at());
    app.exit();
  });
  const Event ended = run_in_background("app", [&] { app.run(); });
  EXPECT_TRUE(shows({"card"}));
  user.type("\x1b[B\r");
  ended.wait();
  ASSERT_EQ(read.size(), 2U);
  EXPECT_EQ(read[0], read[1]);
}

TEST_F(OnTerminal, CtrlLDrawsAnApplicationAfreshOverWhatWasWrittenOnIt) {
  const Strings card = {"Delete it?", " y delete", " n cancel"};
  for (const bool full_screen : {false, true}) {
    user.clear();
    Application app({.full_screen = full_screen, .tty = Tty{user.fd(), user.fd()}},
                    [](const Canvas& canvas) { canvas.write(0, Text("Delete it?\n y delete\n n cancel")); });
    app.keys().bind_other([](const Key&) {});  // a card that takes every key
    const Event ended = run_in_background("app", [&] { app.run(); });
    EXPECT_TRUE(shows(card));
    // Something else writes over the card, which only Ctrl+L can tell the application. What was printed above an
    // inline one stays.
    const std::string drawn = "asked above\r\n" + user.shown();
    // ESC 7 saves the cursor and ESC 8 restores it. The literal is split because a hex escape
    // would take the digit as its own.
    const std::string junk =
        "\x1b"
        "7\x1b[3;1HJUNKJUNK\x1b"
        "8";  // the cursor goes back where it was
    // "asked above\r\n" is 13 bytes that the terminal never got. Taking them off gives the length
    // already in `drawn`, so what follows the junk is just what was written since.
    const auto after_junk = [&] { return drawn + junk + user.shown().substr(drawn.size() - 13); };
    user.type("\x0c");
    Strings wanted = card;
    // On the full screen the line above is hidden, so it is expected only for the inline
    // application.
    if (!full_screen) wanted.insert(wanted.begin(), "asked above");
    EXPECT_TRUE(eventually([&] { return emulate(after_junk()) == wanted; }))
        << join(emulate(after_junk()), "\n") << "\nfull screen: " << full_screen;
    app.exit();
    ended.wait();
  }
}

TEST_F(OnTerminal, AFullScreenApplicationDrawsRequestsTogetherAndNothingWhileIdle) {
  // Counted on the application's thread and read on this one, hence atomic.
  std::atomic<int> frames = 0;
  std::atomic<int> ticks = 0;
  Application app(
      {.full_screen = true, .tty = Tty{user.fd(), user.fd()}, .min_frame_gap = 40ms, .timers_redraw = false},
      [&](const Canvas& canvas) { canvas.put({0, 0}, fmt::format("frame {}", ++frames)); });
  app.every(5ms, [&] { ++ticks; });
  const Event ended = run_in_background("app", [&] { app.run(); });
  EXPECT_TRUE(shows({"frame 1"}));
  EXPECT_TRUE(eventually([&] { return ticks >= 10; }));
  // At least ten timer ticks have passed and none of them drew a frame.
  EXPECT_EQ(frames, 1);

  const TimePoint start = Clock::now();
  run_in_background("asker", [&] {
    for (int request = 0; request < 500; ++request) app.invalidate();
  }).wait();
  EXPECT_TRUE(eventually([&] { return frames >= 2; }));
  const int drawn = frames - 1;
  // One frame may come at once, one for each full 40 ms, and one more at the edge: after 100 ms at
  // most 1 + 2 + 1 = 4. The time is taken after the frames are counted, so the limit is never too
  // low.
  EXPECT_LE(drawn, 1 + static_cast<int>(elapsed_since(start) / 40ms) + 1);
  app.exit();
  ended.wait();
}

}  // namespace
}  // namespace qorvane::tui
