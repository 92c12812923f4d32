/*
 * Drives a Dialog with scripted keys, mouse events and clock steps, then checks the selection, the
 * drawn text and the typed text it hands back. Many of the tests build an Open, which moves the
 * clock one second on so that keys count as answers. They send input through its AppDriver and
 * read result or take_typed afterwards. Timing is part of the input: the same key can choose, or
 * be kept as text, depending on what arrived with it and how long the dialog has been up. The last
 * test checks the scrolling of long rows directly through apply_marquee.
 */
#include "ui/dialog.hpp"

#include "base/event.hpp"
#include "support/app_driver.hpp"
#include "tui/console.hpp"
#include "ui/marquee.hpp"

namespace qorvane::ui {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// The tests lean on two oddities here: berry carries markup, which must neither match a filter nor
// show up in printed rows, and date appears twice, so only its position tells which one was
// chosen.
const std::vector<Choice> fruit = {{"apple", "red"}, {"[bold]berry[/]"}, {"cherry"}, {"date"}, {"date"}};
constexpr const char* down = "\x1b[B";

/// A dialog whose grace period is over.
struct Open {
  explicit Open(DialogOptions options, std::vector<Choice> items = fruit)
      : dialog(std::move(items), std::move(options)), user(dialog.application()) {
    advance_clock(1s);
  }
  // Must stay declared before user: members are initialised in declaration order, and user is
  // built from dialog.application().
  Dialog dialog;
  test::AppDriver user;
};

TEST(Dialog, KeysLeadToPositionsInTheCallersList) {
  const std::vector<std::pair<std::string, std::string>> actions = {{"x", "delete"}};
  struct Case {
    DialogOptions options;
    std::string keys;
    Selection expected;
  };
  // Positions refer to the full list even when a filter hides rows. A start index of 99 is pulled
  // back to the last row, 4, so one Up gives 3. In the multi case the tick at 9 has no row and is
  // dropped; Space unticks 0, then Down and Space tick 1 and again 2, which leaves {1, 2} with the
  // highlight on 2. The filter z matches no row, so x acts without a position.
  const std::vector<Case> cases = {
      {{}, "\x1b[F\r", {4}},
      {{.selected_index = 99}, "\x1b[A\r", {3}},
      {{}, "q", {}},
      {{.selected_index = 2, .search = true}, "A\r", {0}},
      {{.search = true}, "bold\r", {}},
      {{.multi = true, .checked = {0, 9}}, fmt::format(" {0} {0} \r", down), {2, "", {1, 2}}},
      {{.action_keys = actions}, "x", {0, "delete"}},
      {{.search = true, .action_keys = actions}, "zx", {std::nullopt, "delete"}},
      {{.action_keys = actions, .enter_action = "open"}, "\r", {0, "open"}},
      {{.letter_shortcuts = true}, "D", {3}},
  };
  for (const auto& [options, keys, expected] : cases) {
    Open open(options);
    open.user.press(keys);
    const Selection& result = open.dialog.result();
    EXPECT_EQ(std::tie(result.index, result.action, result.checked),
              std::tie(expected.index, expected.action, expected.checked))
        << keys;
  }
}

TEST(Dialog, AFilterTypedBeforeItAppearedChoosesNothingYet) {
  Dialog dialog(fruit, {.search = true});
  test::AppDriver user(dialog.application());
  // The early text does filter the rows, but the Enter with it is refused. One second later a lone
  // Enter takes index 3, the first of the two date rows.
  user.type("date\r");
  EXPECT_FALSE(dialog.result());
  EXPECT_THAT(user.text(), HasSubstr("  date"));
  advance_clock(1s);
  user.type("\r");
  EXPECT_EQ(dialog.result().index, 3U);
  EXPECT_EQ(dialog.take_typed(), "") << "a filter that chose is spent";
}

TEST(Dialog, AKeyMeantForTheScreenBeforeAnswersNothing) {
  Dialog dialog(fruit, {.action_keys = {{"x", "delete"}}, .letter_shortcuts = true});
  // Past the grace period Enter, the shortcut for apple and the action key could each answer. With
  // no clock step before them they choose nothing; the printable a and x are kept in order, and
  // Enter adds no text.
  for (const tui::Key& key : {tui::Key{"enter"}, tui::Key{"a", "a"}, tui::Key{"x", "x"}})
    dialog.application().feed(key);
  EXPECT_FALSE(dialog.result());
  EXPECT_EQ(dialog.take_typed(), "ax");
}

TEST(Dialog, AnEnterThatCameWithTheKeyBeforeItChoosesNothing) {
  for (const bool search : {false, true}) {
    SCOPED_TRACE(search ? "a filter" : "a list");
    Open open({.search = search});
    // Only the Enter is refused. Down still moves the highlight from 0 to 1, which is why the
    // later Enter yields 1.
    open.user.type("\x1b[B\r");  // Down and Enter in one read
    EXPECT_FALSE(open.dialog.result());
    advance_clock(1s);
    open.user.type("\r");
    EXPECT_EQ(open.dialog.result().index, 1U);
  }
}

TEST(Dialog, AnActionKeyActsOnlyOnTheRowItWasPressedOn) {
  Open open({.action_keys = {{"x", "delete"}}});
  open.user.type("x");       // held for a moment, as a lone key is
  open.user.type("\x1b[B");  // and the highlight moves on before it acts
  advance_clock(1s);
  // Runs the timer on which the held x was waiting. The highlight has gone from row 0 to row 1
  // since the press, so x turns into kept text; pressed again, it acts on row 1.
  open.dialog.application().run_timers();
  EXPECT_FALSE(open.dialog.result());
  EXPECT_EQ(open.dialog.take_typed(), "x");
  open.user.press("x");
  EXPECT_EQ(open.dialog.result().index, 1U);
  EXPECT_EQ(open.dialog.result().action, "delete");
}

TEST(Dialog, TextTypedAtItChoosesNothingAndIsKept) {
  for (const bool search : {false, true}) {
    Open open({.search = search, .action_keys = {{"x", "delete"}}, .letter_shortcuts = !search});
    // The sentence contains shortcut letters and an Enter, yet arriving as one burst it counts as
    // text, and the Enter is left out of what is kept.
    open.user.type(search ? "cherry" : "a date, quickly\r");
    EXPECT_FALSE(open.dialog.result()) << search;
    if (search) {
      EXPECT_THAT(open.user.text(), HasSubstr("  cherry\n › cherry"));
      open.user.type("\x1b");
      EXPECT_EQ(open.dialog.take_typed(), "cherry") << "a cancelled filter goes back to the prompt";
    }
    if (!search) {
      EXPECT_THAT(open.user.text(), HasSubstr("Typed, kept for the prompt: a date, quickly"));
      EXPECT_EQ(open.dialog.take_typed(), "a date, quickly");
    }
  }
}

TEST(Dialog, DrawsFilterTicksAndCountdown) {
  Open open({.title = "Fruit", .multi = true, .full_screen = false, .search = true, .auto_confirm = 5s});
  open.user.size.columns = 100;
  // The p narrows the rows to apple, and the Space ticks that row without joining the filter. Open
  // has used one of the five seconds, so 4s remain: 4/5 of 12 cells is 9.6, drawn as nine filled.
  open.user.type("p ");
  EXPECT_THAT(open.user.picture(),
              ElementsAre("  Filter", "  p", "Fruit", " › ☑  apple  red", "",
                          "  Type to filter  ·  Space toggle  ·  Enter confirm  ·  Esc cancel  ▓▓▓▓▓▓▓▓▓░░░ 4s"));
}

TEST(Dialog, ARowTooWideForTheWindowEndsInAnEllipsis) {
  Open open({.full_screen = false}, {{"act", "carry tasks out"}, {"review", "inspect and report, change nothing"}});
  open.user.size.columns = 20;
  // The row fills its 20 cells exactly: 3 of margin, 6 for review, a gap of 2, 7 for inspect, a
  // space and the ellipsis.
  EXPECT_EQ(open.user.picture().at(1), "   review  inspect …");
}

TEST(Dialog, PagesAroundTheHighlightAndTakesTheMouse) {
  std::vector<Choice> rows;
  for (int i = 0; i < 100; ++i) rows.push_back({std::to_string(i)});
  Open open({.title = "Rows", .selected_index = 50}, rows);
  open.user.size.rows = 10;
  // The counts have to add up to the list: 48 above, four shown and 48 below make 100.
  EXPECT_THAT(open.user.picture(), ElementsAre("Rows", "  ↑ 48 more", "   48", "   49", " › 50", "   51", "  ↓ 48 more",
                                               "", "  Enter select  ·  Esc cancel", ""));
  open.user.click(3, 6);
  open.user.click(3, 2);
  EXPECT_FALSE(open.dialog.result());
  // A release alone, or a drag that began on another row, chooses nothing.
  open.user.mouse(tui::Mouse::Action::release, 3, 4);
  open.user.mouse(tui::Mouse::Action::press, 3, 5);
  open.user.mouse(tui::Mouse::Action::drag, 3, 4);
  open.user.mouse(tui::Mouse::Action::release, 3, 4);
  EXPECT_FALSE(open.dialog.result());
  open.user.click(3, 4);
  EXPECT_EQ(open.dialog.result().index, 50);
}

TEST(Dialog, AnActionCanReplaceTheRowsInPlace) {
  // Returning an update keeps the dialog open. The highlight stood at index 4 and lands on index
  // 1, the last of the two new rows.
  Open open({.selected_index = 4,
             .hint = "first",
             .action_keys = {{"x", "delete"}},
             .on_action = [](const std::string&, size_t) { return DialogUpdate{{{"one"}, {"two"}}, {}, ""}; }});
  open.user.press("x");
  EXPECT_FALSE(open.dialog.result());
  EXPECT_THAT(open.user.text(), HasSubstr("   one\n › two\n\n  x=delete  ·  Enter select"));
}

TEST(Dialog, WithoutATerminalTheRowsArePrinted) {
  // Standard input stays redirected for the rest of the process, so a test that runs later here
  // has no terminal on it either.
  ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
  EXPECT_EQ(tui::console().capture([] { EXPECT_FALSE(select_dialog({fruit[0], fruit[1]}, {.title = "Fruit"})); }),
            "Fruit\n  apple  red\n  berry\n");
  EXPECT_EQ(tui::console().capture([] { EXPECT_FALSE(choose_record(fruit, "Fruit")); }), "");
}

TEST(Dialog, ALongHighlightedRowScrollsOnlyWhatFollowsItsLabel) {
  Open open({}, {{"account.usage", repeat("very long description ", 10)}});
  advance_clock(5s);
  open.user.press("\x1b[B");  // a key that changes nothing, for a fresh frame
  EXPECT_THAT(open.user.text(), HasSubstr(" › account.usage  "));
}

TEST(Marquee, PausesScrollsAndStartsOver) {
  // One of the 9 cells stays free: 2 for the fixed >>, 5 letters and the ellipsis make 8. Nothing
  // has moved at 0.9s, one letter has gone at 1.3s, the end shows without an ellipsis at 3s, and
  // 4.3s is back at the start.
  const std::vector<std::pair<Seconds, std::string>> cases = {
      {0.9s, ">>abcde…"}, {1.3s, ">>bcdef…"}, {3s, ">>ghij"}, {4.3s, ">>abcde…"}};
  for (const auto& [elapsed, shown] : cases) EXPECT_EQ(apply_marquee(">>abcdefghij", 9, 2, elapsed), shown);
  // A fixed part of 50 exceeds the text and is tolerated. Four cells fit into five with one free,
  // so the next call returns no replacement.
  EXPECT_EQ(apply_marquee("abcdefghij", 6, 50, 0s), "abcd…");
  EXPECT_FALSE(apply_marquee("fits", 5, 0, 9s));
}

}  // namespace
}  // namespace qorvane::ui
