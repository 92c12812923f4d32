/*
 * Drives the agents view through its application with typed keys, mouse events and a clock moved
 * by hand, then reads the rendered picture, the notice and the runtime state. Approval requests
 * block their caller, so tests ask on a background thread and answer from the test thread. A lone
 * key is held for a moment before it counts as an answer, so the clock has to move and the timers
 * have to run before its effect shows. Rendering is part of the sequence too: it lays out the
 * screen and puts a card in front of the user.
 */
#include "base/thread.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/agents.hpp"
#include "runtime/terminals.hpp"
#include "runtime/triggers.hpp"
#include "runtime/ui_hub.hpp"
#include "support/fake_session.hpp"
#include "support/sandbox.hpp"
#include "ui/agents_view/controller.hpp"

namespace qorvane::ui::agents_view {
namespace {

using test::eventually;
using testing::HasSubstr;
using testing::Not;

/// A terminal with one idle employee, "rev", and a view on it.
class AgentsViewTest : public testing::Test {
 protected:
  // The terminal exists before the first agent, because hire() ties each agent to term0 by name.
  AgentsViewTest() {
    runtime::register_terminal({.session = std::make_shared<test::FakeSession>(), .name = "term0"});
    runtime::stop_trigger_scanner();
    rev = hire("rev");
  }

  // The home terminal is set through set_guarded, as are the status changes in the tests, because
  // the view and other threads may read these fields.
  static runtime::AgentPtr hire(const std::string& id) {
    runtime::AgentPtr agent = runtime::register_agent({.name = id, .role = runtime::AgentRole::pool});
    runtime::set_guarded(agent->home_terminal, std::string("term0"));
    return agent;
  }

  // Draws one frame before returning, so that input goes to a view that already has a layout. With
  // the default host there is no callback for starting work.
  std::unique_ptr<AgentsModeController> open(ViewHost host = {}) {
    auto view = std::make_unique<AgentsModeController>(std::move(host));
    view->application().render(size);
    return view;
  }

  // Renders a new frame at the current size on each call, so looking at the picture is also what
  // draws a new card or applies a new size.
  Strings rows(AgentsModeController& view) { return view.application().render(size).grid.picture(); }
  std::string picture(AgentsModeController& view) { return join(rows(view), "\n"); }
  // Each call has its own parser, so an escape sequence must be complete within one string.
  void type(AgentsModeController& view, std::string_view keys) {
    for (const tui::InputEvent& event : tui::KeyParser().feed(keys)) view.application().feed(event);
  }

  // Tests change this to resize the view; it takes effect at the next render.
  tui::Size size{120, 40};
  runtime::AgentPtr rev;
};

TEST_F(AgentsViewTest, RoutesTypedLinesAndRefusesWhatItCannotSend) {
  Strings started;
  auto view = open({.start_assignment = [&](const std::string& id, const std::string& task) {
    started.push_back(id + ": " + task);
    return Outcome::success();
  }});
  EXPECT_THAT(picture(*view), HasSubstr("No conversation yet"));
  // The name after @ is matched without regard to case, and the host gets the agent's own id and
  // the task without the mention: "@REV look at" arrives as "rev: look at". The two refused lines
  // leave nothing in started.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/help\r", "Slash commands are handled by the main CLI; exit Agents Mode to run them"},
      {"@nobody hi\r", "Target Agent is not available in this terminal"},
      {"@REV look at\r", "Started new task for rev"},
  };
  for (const auto& [keys, notice] : cases) {
    type(*view, keys);
    EXPECT_EQ(view->notice(), notice) << keys;
  }
  EXPECT_THAT(started, testing::ElementsAre("rev: look at"));

  // The same kind of line goes to the message queue once the agent is running. The pop needs no
  // wait, since the message is in the queue when type() returns.
  runtime::set_guarded(rev->status, runtime::AgentStatus::running);
  type(*view, "also the docs\r");
  EXPECT_EQ(view->notice(), "Queued for rev");
  EXPECT_EQ(rev->message_queue->pop(0s), "also the docs");
  EXPECT_THAT(picture(*view), HasSubstr("queued · delivered at the next step"));
}

TEST_F(AgentsViewTest, TheWordsOfOtherProgramsForLeavingLeaveTheViewAndReachNoAgent) {
  // Each wording gets a view of its own, as the one before is already leaving.
  for (const std::string_view words : {":q\r", "quit\r", "exit\r", "/back\r"}) {
    Strings started;
    auto view = open({.start_assignment = [&](const std::string& id, const std::string& task) {
      started.push_back(id + ": " + task);
      return Outcome::success();
    }});
    type(*view, words);
    EXPECT_EQ(view->notice(), "Leaving Agents Mode") << words;
    EXPECT_THAT(started, testing::IsEmpty()) << words;
  }
}

TEST_F(AgentsViewTest, AQuestionWaitsOnACardThatTheKeysAnswer) {
  auto view = open();
  // Starts as true so that the check for false proves an answer came back. It is read only after
  // asked.wait(), when the other thread has finished writing it.
  bool approved = true;
  const Event asked =
      run_in_background("asker", [&] { approved = view->request_approval("rev", "command", "echo a\nrm x", "why"); });
  ASSERT_TRUE(eventually([&] { return contains(picture(*view), "rev wants to run a command"); }));
  const std::string card = picture(*view);
  EXPECT_THAT(card, HasSubstr("│ echo a"));
  EXPECT_THAT(card, HasSubstr("│ rm x"));
  EXPECT_THAT(card, HasSubstr("Answer the request above first"));
  // Typing is no answer, and nothing of it is sent; a lone key, which stands so for a moment, is one.
  advance_clock(1s);
  // The run starts with n, the key for denying, but more keys follow at once, so it is text; Enter
  // does not send it while the card is open.
  type(*view, "no, not yet\r");
  advance_clock(1s);
  view->application().run_timers();
  EXPECT_FALSE(asked.is_set());
  EXPECT_THAT(picture(*view), HasSubstr("› no, not yet"));
  // Ctrl+C does not answer the card. The n after it stands alone, but is still held when is_set()
  // is checked.
  type(*view, "\x03");
  advance_clock(1s);
  type(*view, "n");
  EXPECT_FALSE(asked.is_set());
  // Once the key has stood alone long enough, the timers release it as the answer.
  advance_clock(400ms);
  view->application().run_timers();
  asked.wait();
  EXPECT_FALSE(approved);
  EXPECT_EQ(view->notice(), "Denied");
  EXPECT_THAT(picture(*view), HasSubstr("✗ Denied"));
  advance_clock(1s);
  // With the card gone the same key is ordinary text for the input line.
  type(*view, "n");
  EXPECT_THAT(picture(*view), HasSubstr("› n"));

  // With true, later requests are refused as well: the next call returns false at once on this
  // thread, where an open card would block the test for good.
  view->deny_pending_approvals(true, "agents_mode_closed");
  EXPECT_FALSE(view->request_approval("rev", "write", "a.txt", ""));
}

TEST_F(AgentsViewTest, TextBegunBeforeACardAppearedStaysTextAndIsNotSent) {
  auto view = open();
  advance_clock(1s);
  // The line already holds text when the card appears, so neither its leading y nor the Enter that
  // follows may count as approval.
  type(*view, "yes");
  bool approved = true;
  const Event asked = run_in_background("asker", [&] { approved = view->request_approval("rev", "delete", "a", ""); });
  ASSERT_TRUE(eventually([&] { return contains(picture(*view), "rev wants"); }));
  type(*view, " please\r");
  advance_clock(1s);
  view->application().run_timers();
  EXPECT_FALSE(asked.is_set());
  EXPECT_THAT(picture(*view), HasSubstr("› yes please"));
  // Ends the request that is still waiting, so that the asker's thread finishes before the locals
  // it refers to go away.
  view->deny_pending_approvals(true, "agents_mode_closed");
  asked.wait();
  EXPECT_FALSE(approved);
}

/// A mouse event on a button, or off it.
struct Gesture {
  tui::Mouse::Action action;
  bool on_button;
  // Left is 0, middle is 1 and right is 2, as the cases below use them.
  int button = 0;
};

TEST_F(AgentsViewTest, OnlyAClickThatBeginsAndEndsOnAButtonAnswersTheCard) {
  using enum tui::Mouse::Action;
  // An answer takes a press and a release of the left button, both on the button. Each other case
  // breaks exactly that rule in one way, and the last case shows that the same coordinates do
  // work.
  const struct {
    const char* what;
    std::vector<Gesture> gestures;
    bool answers;
  } cases[] = {
      {"a release alone", {{release, true}}, false},
      {"a drag that began in the transcript", {{press, false}, {drag, true}, {release, true}}, false},
      {"a press on the button that ends beside it", {{press, true}, {release, false}}, false},
      {"a middle click on the button", {{press, true, 1}, {release, true, 1}}, false},
      {"a right click on the button", {{press, true, 2}, {release, true, 2}}, false},
      {"a click on the button", {{press, true}, {release, true}}, true},
  };
  auto view = open();
  for (const auto& [what, gestures, answers] : cases) {
    SCOPED_TRACE(what);
    bool approved = false;
    const Event asked =
        run_in_background("asker", [&] { approved = view->request_approval("rev", "delete", "a", ""); });
    ASSERT_TRUE(eventually([&] { return contains(picture(*view), "Approve  y"); }));
    const Strings shown = rows(*view);
    // The ASSERT above has seen this text in the picture, so a row is found and can be
    // dereferenced.
    const auto row = std::ranges::find_if(shown, [](const std::string& line) { return contains(line, "Approve  y"); });
    const int y = static_cast<int>(row - shown.begin());
    // find() counts bytes, while the mouse position is in characters; the row holds symbols of
    // several bytes, so the text before the label is counted again with char_count.
    const int x = static_cast<int>(char_count(row->substr(0, row->find("Approve"))));
    advance_clock(1s);
    // Gestures off the button land at column 60 of row 3, in the transcript.
    for (const Gesture& gesture : gestures)
      view->application().feed(tui::Mouse{.action = gesture.action,
                                          .x = gesture.on_button ? x : 60,
                                          .y = gesture.on_button ? y : 3,
                                          .button = gesture.button});
    // An answer reaches the asker's thread a moment later; no answer means the card is still open.
    if (answers)
      EXPECT_TRUE(eventually([&] { return asked.is_set(); }));
    else
      EXPECT_FALSE(asked.is_set());
    // With false only the waiting request is denied, so the next round can still put up a card in
    // the same view.
    if (!answers) view->deny_pending_approvals(false, "a test");
    asked.wait();
    EXPECT_EQ(approved, answers);
    advance_clock(5s);
  }
}

TEST_F(AgentsViewTest, AnAnswerGoesOnlyToTheCardItWasGivenTo) {
  // A second agent is needed so that another card can move into the place of the first.
  const runtime::AgentPtr ana = hire("ana");
  auto view = open();
  bool rev_approved = true;
  const Event rev_asked =
      run_in_background("rev asks", [&] { rev_approved = view->request_approval("rev", "delete", "a", ""); });
  ASSERT_TRUE(eventually([&] { return contains(picture(*view), "rev wants"); }));
  advance_clock(1s);
  type(*view, "y");  // held for a moment, as a lone key is
  bool ana_approved = false;
  const Event ana_asked =
      run_in_background("ana asks", [&] { ana_approved = view->request_approval("ana", "delete", "b", ""); });
  // Both requests are waiting now and rev's card is in front. The clock has not moved since y was
  // typed, so that key is still held.
  ASSERT_TRUE(eventually([&] { return contains(picture(*view), "1 of 2"); }));
  // rev stops before the key has stood alone, and its card goes; ana's takes its place, not yet drawn.
  rev->abort_event.set();
  rev_asked.wait();
  EXPECT_FALSE(rev_approved);
  advance_clock(1s);
  // The held y is released after its card has gone. It must become text in the input line; given
  // to the card now in front, it would approve a deletion nobody had looked at.
  view->application().run_timers();
  EXPECT_FALSE(ana_asked.is_set());
  EXPECT_THAT(picture(*view), HasSubstr("ana wants"));
  EXPECT_THAT(picture(*view), HasSubstr("› y"));
  view->deny_pending_approvals(true, "a test");
  ana_asked.wait();
  EXPECT_FALSE(ana_approved);
}

TEST_F(AgentsViewTest, ASignedOutSessionStillQueuesGuidanceButStartsNoWork) {
  bool started = false;
  auto view = open({.start_assignment =
                        [&](const std::string&, const std::string&) {
                          started = true;
                          return Outcome::success();
                        },
                    .execution_block_reason = "Not authenticated. Exit Agents Mode and run /login."});
  // An idle agent would need new work started, so the host's reason becomes the notice and the
  // line is marked as not sent.
  type(*view, "do it\r");
  EXPECT_EQ(view->notice(), "Not authenticated. Exit Agents Mode and run /login.");
  EXPECT_FALSE(started);
  EXPECT_THAT(picture(*view), HasSubstr("✗ Not sent"));
  // A running agent only gets a message in its queue, which starts nothing, so the block does not
  // apply.
  runtime::set_guarded(rev->status, runtime::AgentStatus::running);
  type(*view, "and this\r");
  EXPECT_EQ(view->notice(), "Queued for rev");
}

TEST_F(AgentsViewTest, AQuestionOfAnAgentThatStopsIsDenied) {
  auto view = open();
  const Event asked =
      run_in_background("asker", [&] { EXPECT_FALSE(view->request_approval("rev", "delete", "a.txt", "")); });
  ASSERT_TRUE(eventually([&] { return contains(picture(*view), "rev wants to delete a file"); }));
  // The abort wakes the blocked request, which returns false without any key; the notice gives the
  // abort as the reason and the card goes.
  rev->abort_event.set();
  asked.wait();
  EXPECT_EQ(view->notice(), "Denied: Agent aborted");
  EXPECT_THAT(picture(*view), Not(HasSubstr("wants to delete a file")));
}

TEST_F(AgentsViewTest, FollowsAThemeChangedWhileItIsOpen) {
  auto view = open();
  // Samples one cell, column 40 of the row below the title, in a newly rendered frame.
  const auto background = [&] { return view->application().render(size).grid.row(1)[40].style.background; };
  EXPECT_EQ(background(), tui::Color::parse("#0d1117"));
  foundation::set_runtime_config("theme", "light");
  // The same view takes up the changed setting here, without being reopened.
  view->animate();
  EXPECT_EQ(background(), tui::Color::parse("#ffffff"));
}

TEST_F(AgentsViewTest, TitleButtonsHandTheirPickerToTheReplOnlyForAClick) {
  using enum tui::Mouse::Action;
  auto view = open();
  // Finds a label in the title row and turns its byte offset into a column, as the title may hold
  // symbols of several bytes.
  const auto x_of = [&](std::string_view label) {
    const std::string title = rows(*view).front();
    const size_t at = title.find(label);
    EXPECT_NE(at, std::string::npos) << title;
    return static_cast<int>(char_count(title.substr(0, at)));
  };
  const auto feed = [&](std::string_view label, const std::vector<Gesture>& gestures) {
    // Looked up anew for each set of gestures, since the title can shift when the agent's status
    // changes.
    const int x = x_of(label);
    for (const Gesture& gesture : gestures)
      view->application().feed(
          tui::Mouse{.action = gesture.action, .x = gesture.on_button ? x : 0, .y = 0, .button = gesture.button});
  };
  const std::vector<Gesture> click = {{press, true}, {release, true}};
  // A click in the same instant the view opens is ignored; the identical click further down works
  // once a second has passed.
  feed("default model", click);
  EXPECT_THAT(view->take_pending_commands(), testing::IsEmpty()) << "a click as the view opens";
  advance_clock(1s);

  // A middle click pastes and a right click asks for a menu: neither leaves the view for a picker.
  const struct {
    const char* what;
    std::vector<Gesture> gestures;
  } others[] = {
      {"a release alone", {{release, true}}},
      {"a press beside the button, released on it", {{press, false}, {release, true}}},
      {"a press on the button, released beside it", {{press, true}, {release, false}}},
      {"a middle click", {{press, true, 1}, {release, true, 1}}},
      {"a right click", {{press, true, 2}, {release, true, 2}}},
  };
  for (const auto& [what, gestures] : others) {
    SCOPED_TRACE(what);
    feed("default model", gestures);
    EXPECT_THAT(view->take_pending_commands(), testing::IsEmpty());
  }

  // Resuming is refused while the agent works, but choosing a model is not: its click yields two
  // commands, in the order in which they are to be run.
  runtime::set_guarded(rev->status, runtime::AgentStatus::running);
  feed("resume", click);
  EXPECT_EQ(view->notice(), "Cannot resume rev while it is working");
  EXPECT_THAT(view->take_pending_commands(), testing::IsEmpty());
  feed("default model", click);
  EXPECT_THAT(view->take_pending_commands(), testing::ElementsAre("/model @rev", "/agents rev"));
}

TEST_F(AgentsViewTest, KeysShowTheirNoticesAsToastsOfTheirKind) {
  auto view = open();
  type(*view, "\x0f");  // Ctrl+O
  EXPECT_THAT(picture(*view), HasSubstr(" › Showing full tool output"));
  type(*view, "\x03");  // Ctrl+C
  EXPECT_THAT(picture(*view), HasSubstr(" › Esc to go back"));
  type(*view, "\x12");  // Ctrl+R
  EXPECT_EQ(view->notice(), "Raw terminal output is only recorded for the main agent");
  size = {90, 30};
  // Called only for its render, through which the view learns the new width; 90 columns is below
  // the 100 that the panel needs.
  picture(*view);
  type(*view, "\x10");  // Ctrl+P
  EXPECT_EQ(view->notice(), "The profile panel needs at least 100 columns");
}

TEST_F(AgentsViewTest, LaysTheScreenOutByWidth) {
  hire("scout");
  auto view = open();
  size = {80, 20};
  // At 80 columns the agent list has the screen to itself: two rows and a gap for each agent, a
  // bar beside the selected one, and the key hints on the last row.
  EXPECT_THAT(rows(*view), testing::ElementsAreArray({
                               "  term0 · 2 · idle",
                               "────────────────────────────────────────────────────────────────────────────────",
                               "▌○  rev",
                               "▌   General Agent",
                               "",
                               " ○  scout",
                               "    General Agent",
                               "",
                               "",
                               "",
                               "",
                               "",
                               "",
                               "",
                               "",
                               "",
                               "",
                               "",
                               "",
                               " enter open  · ↑↓ agent  · esc back",
                           }));
  // Down and Enter in one string: the selection moves to scout, and its conversation opens.
  type(*view, "\x1b[B\r");
  EXPECT_THAT(picture(*view), HasSubstr("Send scout a message below"));
  size = {160, 40};
  const std::string wide = picture(*view);
  for (const char* section : {"PROFILE", "SETUP", "ACTIVITY"}) EXPECT_THAT(wide, HasSubstr(section));
  // At 160 columns the side panel shows the profile, so the card in the transcript would repeat
  // it.
  EXPECT_THAT(wide, Not(HasSubstr("╭─ scout")));
}

}  // namespace
}  // namespace qorvane::ui::agents_view
