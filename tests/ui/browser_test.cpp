/*
 * Runs the resource browser over a small list of two items and checks its picture, its loads and
 * its outcome. Most tests fill in options, call open() and send keys through the app driver, which
 * feeds the application and renders it without a real terminal. One test runs the browser's own
 * loop on a user terminal, because the assistant works on another thread. Keys typed in a run
 * count as text while a lone action key acts after a pause, so the clock is moved by hand between
 * steps.
 */
#include "base/env.hpp"
#include "support/app_driver.hpp"
#include "support/sandbox.hpp"
#include "support/user_terminal.hpp"
#include "ui/browser/details.hpp"
#include "ui/browser/resource_browser.hpp"

namespace qorvane::ui {
namespace {

using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

class Browser : public testing::Test {
 protected:
  // Options have to be set before this call: the browser works on its own copy, and later changes
  // go through model().options. Calling it again starts a new browser with the options as they are
  // then.
  void open(tui::Size size = {104, 12}) {
    env::set("COLUMNS", std::to_string(size.columns));
    env::set("LINES", std::to_string(size.rows));
    browser.emplace(options);
    browser->start();
    user.emplace(browser->application(), size);
    advance_clock(1s);  // no key is meant for a screen before it has been seen
  }
  // Sends the keys as one quick run, so letters that could be actions may be taken as text.
  std::string after(std::string_view keys) {
    user->type(keys);
    return user->text();
  }
  /// As a person who means each key presses it.
  std::string after_pressing(std::string_view keys) {
    user->press(keys);
    return user->text();
  }
  BrowserModel& model() { return browser->model(); }

  // Alpha's title has markup that must not show up in the picture, and Beta can be found by a
  // search text that appears nowhere on screen. The loader copies this list, so a test can change
  // it and then refresh.
  std::vector<UIItem> items = {
      {.key = "a", .title = "[bold]Alpha[/]", .subtitle = "first", .status = "on", .payload = 1},
      {.key = "b", .title = "Beta", .badge = "new", .payload = 2, .search_text = "Straße"}};
  Strings loaded;
  BrowserOptions options{.title = "Things",
                         .load_items = [this] { return items; },
                         .load_detail =
                             [this](const UIItem& item) {
                               // Records each real load, so that tests can tell a cached detail
                               // from one loaded again.
                               loaded.push_back(item.key);
                               return multisection_detail(item.title,
                                                          {{"Prompt", "hay " + item.key}, {"Tool", "needle\nNEEDLE"}});
                             }};
  std::optional<ResourceBrowser> browser;
  std::optional<test::AppDriver> user;
};

TEST_F(Browser, HasTwoPanesFrom104Columns) {
  open();
  // Ten rows do not hold the whole detail: its sixth line, NEEDLE, is left out and counted as "1
  // more lines".
  EXPECT_THAT(
      user->picture(),
      ElementsAre("  QORVANE  /  THINGS    2  ·  BROWSE", "  RESOURCES  2                         │  INSPECTOR  Alpha",
                  " › Alpha  —  first  on                 │ Prompt", "   NEW  Beta                           │ hay a",
                  "                                       │", "                                       │ Tool",
                  "                                       │ needle", "                                       │",
                  "                                       │  ↓ 1 more lines",
                  "                                       │", "                                       │",
                  " ↑↓ Navigate · ↵ View · / Find · Tab Focus · ? Keys · Esc Close"));
  user->size.columns = 103;
  EXPECT_THAT(user->text(), Not(HasSubstr("INSPECTOR")));
  // The hint text is 42 characters long and needs a column to spare, so it fits in 43; at 42 the
  // View part is dropped whole.
  user->size.columns = 43;
  EXPECT_EQ(user->picture().back(), " ↑↓ Navigate · ↵ View · ? Keys · Esc Close");
  user->size.columns = 42;
  EXPECT_EQ(user->picture().back(), " ↑↓ Navigate · ? Keys · Esc Close");
}

TEST_F(Browser, SurvivesEverySizeInEveryState) {
  options.presentation = Presentation::timeline;
  options.assistant_handler = [](const AssistantRequest&) { return UIActionResult{}; };
  open();
  // The states build on each other in one browser: the second string opens the help, the third
  // closes it and types into the filter, the last goes on to the assistant line. The wide
  // characters take two columns, more than the narrowest screen has.
  for (const char* keys : {"", "?", "?\r/好e", "\ra好好"}) {
    user->type(keys);
    for (const tui::Size size : {tui::Size{1, 1}, {2, 3}, {104, 1}, {5, 40}, {104, 12}}) {
      user->size = size;
      EXPECT_EQ(std::ssize(user->picture()), size.rows);
    }
  }
}

TEST_F(Browser, TheAssistantHintGivesWayByWholePartsAndIsCutVisibly) {
  options.assistant_handler = [](const AssistantRequest&) { return UIActionResult{}; };
  options.assistant_label = "Command";
  options.assistant_placeholder = "task / auto / cancel  ·  s deploy / u unstation";
  open({80, 12});
  const auto hint_at = [&](int columns) {
    user->size.columns = columns;
    // The row above the key hints.
    return user->picture().end()[-2];
  };
  // The whole hint takes 58 columns. At 50 the part after the dot goes, leaving 31; at 25 even
  // that is too long, so it is cut with an ellipsis.
  EXPECT_EQ(hint_at(80), "  Command  task / auto / cancel  ·  s deploy / u unstation");
  EXPECT_EQ(hint_at(50), "  Command  task / auto / cancel");
  EXPECT_EQ(hint_at(25), "  Command  task / auto…");
}

TEST_F(Browser, ACutTitleOrSubtitleEndsInAnEllipsis) {
  items[0].title = "Status slots are clickable with the mouse turned on";
  items[0].subtitle = "Diagnosing behaviour failures and drafting small, safe fixes";
  open({40, 12});
  // The title gives way and the status at the end of the row stays whole; in the header the count
  // and the mode stay in the same way.
  EXPECT_EQ(user->picture()[2], " › Status slots are clickable w…  on");
  EXPECT_EQ(user->picture()[0], "  QORVANE  /  THINGS    2  ·  BROWSE");
  options.title = "Context budget · newest #1 · 0 block(s) compressed";
  open({40, 12});
  EXPECT_EQ(user->picture()[0], "  QORVANE  /  CONTEXT …    2  ·  BROWSE");
  options.presentation = Presentation::timeline;
  open({40, 12});
  EXPECT_EQ(user->picture()[3], "     │ Diagnosing behaviour failures a…");
}

TEST_F(Browser, TheNarrowLayoutLoadsADetailOnlyToShowIt) {
  open({60, 20});
  // Moving the selection loads nothing here, as no detail is on screen. Enter loads b, and the
  // click on the first row loads a.
  user->type("j");
  EXPECT_THAT(loaded, ElementsAre());
  EXPECT_THAT(after("\r"), AllOf(HasSubstr("2  ·  DETAIL"), HasSubstr("hay b"), HasSubstr("Esc Back")));
  EXPECT_THAT(after("\x1b"), HasSubstr(" › NEW  Beta"));
  user->click(5, 2);
  EXPECT_THAT(loaded, ElementsAre("b", "a"));
}

TEST_F(Browser, FiltersTheListAndCachesDetails) {
  open();
  // The filter compares case-folded text, where ß equals ss, so SS finds Straße.
  EXPECT_THAT(after("/SS\r"), AllOf(HasSubstr("1/2"), HasSubstr("hay b")));
  // Opening the filter again goes on from the text it had, and Escape clears it. Alpha's detail
  // then comes from the cache, so loaded still has one entry for each item.
  EXPECT_THAT(after("/q"), AllOf(HasSubstr("Filter list  SSq"), HasSubstr("No matches.")));
  EXPECT_THAT(after("\x1b"), HasSubstr(" › Alpha"));
  EXPECT_THAT(loaded, ElementsAre("a", "b"));
}

TEST_F(Browser, AFindUnfoldsItsSectionAndBelongsToOneRow) {
  options.presentation = Presentation::timeline;
  options.collapsible_detail = true;
  // The capture copies the fixture's loader before the assignment replaces it, so the new loader
  // calls the old one and not itself.
  options.load_detail = [load = options.load_detail](const UIItem& item) {
    UIDetail detail = load(item);
    detail.collapsible = true;
    return detail;
  };
  open({104, 20});
  EXPECT_THAT(user->text(), AllOf(HasSubstr(" › 02  Alpha"), HasSubstr("▶● Prompt"), Not(HasSubstr("needle"))));
  // Tab comes first because the slash searches the detail only when that pane has the focus. The
  // match ignores case, so needle and NEEDLE make two, and the folded Tool section opens to show
  // the first.
  EXPECT_THAT(after("\t/needle\r"), AllOf(HasSubstr("FIND 1/2"), HasSubstr("▼├ Tool"), HasSubstr("│  NEEDLE")));
  // N steps backwards and wraps round, from the first match to the last.
  EXPECT_THAT(after("N"), HasSubstr("FIND 2/2"));
  EXPECT_THAT(after("]\r"), HasSubstr("hay a"));
  EXPECT_THAT(after("x"), Not(HasSubstr("▼")));
  // Back in the list, moving to another row drops the find.
  EXPECT_THAT(after("\tj"), Not(HasSubstr("FIND")));
}

TEST_F(Browser, TheEndOfAWrappedDetailCanBeReached) {
  options.load_detail = [](const UIItem&) {
    // Each long line has 150 characters and wraps several times in the pane, so the scroll limit
    // must count drawn rows; counted in source lines, G would stop short of the end.
    return UIDetail::text("", repeat(repeat("word ", 30) + "\n", 4) + "last");
  };
  open();
  EXPECT_THAT(after("\tG"), HasSubstr("last"));
}

TEST_F(Browser, ActionsRefreshFailAndClose) {
  // Three kinds of action: one changes the items and asks for a refresh, one throws, which becomes
  // a status message while the browser stays open, and one has no handler, so it closes the
  // browser with its name as the outcome.
  options.actions = {{"x", "drop", "Drop",
                      [this](const UIItem*) {
                        items.erase(items.begin());
                        return UIActionResult{.message = "Dropped", .refresh = true};
                      }},
                     {"f", "fail", "Fail", [](const UIItem*) -> UIActionResult { throw ValueError("no"); }},
                     {"o", "open", "Open"}};
  open();
  EXPECT_THAT(after_pressing("f"), HasSubstr(" Fail failed: ValueError: no  Esc Close"));
  EXPECT_THAT(after_pressing("x"), AllOf(HasSubstr(" Dropped"), HasSubstr("hay b"), Not(HasSubstr("Alpha"))));
  // Typed on, the keys of actions are text, kept for the prompt, and nothing acts.
  user->type("fox");
  EXPECT_NE(model().outcome.action, "open");
  // The unused letters wait in the typeahead for whoever reads input next; all three arrive, in
  // order.
  std::string kept;
  for (const tui::Key& key : tui::take_typeahead()) kept += key.text;
  EXPECT_EQ(kept, "fox");
  advance_clock(1s);
  user->press("o");
  EXPECT_EQ(model().outcome.action, "open");
  // Alpha was dropped earlier, so the selected row is Beta and the outcome carries its payload.
  EXPECT_EQ(std::any_cast<int>(model().outcome.value), 2);
}

TEST_F(Browser, AnActionKeyActsOnlyOnTheRowItWasPressedOn) {
  Strings acted;
  options.actions = {{"x", "drop", "Drop", [&](const UIItem* item) {
                        acted.push_back(item->key);
                        return UIActionResult{};
                      }}};
  open();
  user->type("x");  // held for a moment, as a lone key is
  // The row under the selection changes while x is held. Acting on release would drop Beta, though
  // the key was pressed on Alpha, so the held key must be discarded.
  items.erase(items.begin());
  model().refresh_live();  // Alpha went, and Beta lies under the selection now
  advance_clock(1s);
  browser->application().run_timers();
  EXPECT_THAT(acted, testing::IsEmpty());
  user->press("x");
  EXPECT_THAT(acted, ElementsAre("b"));
}

TEST_F(Browser, ALiveRefreshKeepsSelectionPositionAndStatus) {
  options.initial_key = "b";
  open();
  model().set_status("busy");
  user->type("\tj");
  // The refresh follows the item's key and not its index. The detail is scrolled by one line, so
  // Prompt has to stay out of sight, and b is loaded a second time because a refresh does not rely
  // on the cache.
  std::swap(items[0], items[1]);
  model().refresh_live();
  EXPECT_THAT(user->text(), AllOf(HasSubstr(" › NEW  Beta"), HasSubstr(" busy"), Not(HasSubstr("Prompt"))));
  EXPECT_THAT(loaded, ElementsAre("b", "b"));
}

TEST_F(Browser, ShowsWhyALoaderFailed) {
  options.load_detail = [](const UIItem&) -> UIDetail { throw KeyError("gone"); };
  open();
  EXPECT_THAT(user->text(), HasSubstr("Could not load detail: KeyError: gone"));
  // A failed list load leaves the browser usable, with the error as its status and an empty list.
  model().options.load_items = []() -> std::vector<UIItem> { throw ValueError("bad"); };
  model().reload();
  EXPECT_THAT(user->text(), AllOf(HasSubstr("Could not load items: ValueError: bad"), HasSubstr("Nothing here yet.")));
}

TEST_F(Browser, TheAssistantAnswersOnAWorkerThatEscCancels) {
  test::UserTerminal terminal;
  terminal.resize(120, 20);
  options.tty = tui::Tty{terminal.fd(), terminal.fd()};
  options.assistant_handler = [](const AssistantRequest& request) {
    // The handler returns only once it is cancelled, so the answer appearing at all proves that
    // Escape reached it; what it returns then is still shown.
    request.cancel.wait();
    return UIActionResult{.detail = UIDetail::text("AI RESPONSE", request.prompt + "-" + request.item->key)};
  };
  browser.emplace(options);
  // run() blocks until the browser closes, so it gets a thread of its own; closed is set when it
  // returns.
  const Event closed = run_in_background("browser", [this] { EXPECT_EQ(browser->run().action, "cancel"); });
  EXPECT_TRUE(test::eventually([&] { return terminal.shows("QORVANE"); }));
  terminal.type("awhy\r\x1b");
  EXPECT_TRUE(test::eventually([&] { return terminal.shows("why-a"); }));
  advance_clock(1s);
  terminal.type("q");  // which leaves once it has stood alone
  EXPECT_TRUE(test::eventually([&] {
    // The clock moves a little on each poll, since q takes effect only after it has stood alone
    // while the loop runs.
    advance_clock(100ms);
    return closed.is_set();
  }));
  EXPECT_EQ(model().status, "AI complete");
}

TEST_F(Browser, AQuestionMarkIsTextWhileALineHasTheKeyboard) {
  options.assistant_handler = [](const AssistantRequest&) { return UIActionResult{}; };
  open();
  // The slash opens the filter line, which then takes both a and ? as text instead of opening the
  // assistant or the help.
  EXPECT_THAT(after("/a?"), AllOf(HasSubstr("Filter list  a?"), Not(HasSubstr("SHORTCUTS"))));
  after("\x1b");
  advance_clock(1s);  // the a that opens the line alone, not on the heels of the keys before it
  EXPECT_THAT(after("a"), Not(HasSubstr("SHORTCUTS")));
  EXPECT_THAT(after("why?"), AllOf(HasSubstr("why?"), Not(HasSubstr("SHORTCUTS"))));
  after("\x1b");
  advance_clock(1s);
  EXPECT_THAT(after("?"), HasSubstr("SHORTCUTS"));
  EXPECT_THAT(after("?"), Not(HasSubstr("SHORTCUTS")));
}

TEST(Details, MarkdownLinesAreStyledByTheirShape) {
  Strings styles;
  // Inside a fence the shape of a line does not count: "# x" gets the code style, not the heading
  // style, as do the two fence lines.
  for (const UILine& line : text_detail("", "## h\n```\n# x\n```\n- a\n> q\ntext", "", TextKind::markdown).lines) {
    styles.push_back(remove_prefix(line.style, "class:"));
  }
  EXPECT_THAT(styles, ElementsAre("detail.heading", "detail.code", "detail.code", "detail.code", "accent",
                                  "detail.code", "detail"));
}

}  // namespace
}  // namespace qorvane::ui
