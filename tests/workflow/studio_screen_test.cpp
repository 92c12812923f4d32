#include <gmock/gmock.h>

#include "base/files.hpp"
#include "base/thread.hpp"
#include "support/app_driver.hpp"
#include "support/sandbox.hpp"
#include "support/user_terminal.hpp"
#include "workflow/studio/studio.hpp"

namespace qorvane::workflow::studio {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

ZrtSession loaded(std::string_view source) { return std::move(*load_zrt_text(source).session); }

/// A key of the outline pressed alone, as a person who means it does, and then the line of the form it opened, in
/// one read. A key that acts waits to stand alone; keys typed on its heels would make a sentence of it.
void act(test::AppDriver& screen, std::string_view key, std::string_view line = {}) {
  screen.press(key);
  if (!line.empty()) screen.type(line);
}

/// A driver of the Studio's screen, once the screen has been seen: no key is meant for it before.
test::AppDriver seen(Studio& studio, tui::Size size) {
  test::AppDriver screen(studio.app(), size);
  advance_clock(1s);
  return screen;
}

TEST(StudioScreen, BuildsSavesDeletesAndUndoes) {
  Studio studio({.root_name = "lead"});
  test::AppDriver screen = seen(studio, {120, 40});
  act(screen, "A", "planner\r");
  act(screen, "a", "Outline\r");
  EXPECT_THAT(screen.text(), HasSubstr("● MODIFIED"));
  EXPECT_THAT(screen.text(), HasSubstr("#planner#  1 task"));
  EXPECT_THAT(screen.text(), HasSubstr("✓ Task added"));

  act(screen, "s", "demo\r");
  EXPECT_THAT(screen.text(), HasSubstr("✓ saved → demo.zrt"));
  EXPECT_THAT(screen.text(), Not(HasSubstr("● MODIFIED")));
  EXPECT_EQ(read_bytes("demo.zrt"), "#planner# {\n  -> Outline\n}\n");

  screen.press("d");
  EXPECT_THAT(screen.text(), HasSubstr("Agent #planner# and 1 task(s)"));
  screen.press("y");
  EXPECT_THAT(screen.text(), HasSubstr("✓ Deleted  ·  u to undo"));
  EXPECT_THAT(screen.text(), Not(HasSubstr("#planner#")));
  screen.press("u");
  EXPECT_THAT(screen.text(), HasSubstr("✓ Delete undone"));
  EXPECT_THAT(screen.text(), HasSubstr("#planner#  1 task"));
  // Undo returns to the saved revision, so the mark is gone again.
  EXPECT_THAT(screen.text(), Not(HasSubstr("● MODIFIED")));

  // An edit after a deletion drops the undo; Cancel is the default answer.
  screen.press("d\r");
  EXPECT_THAT(screen.text(), HasSubstr("Delete cancelled"));
  screen.press("dy");
  act(screen, ":", "#other#\r");
  screen.press("u");
  EXPECT_THAT(screen.text(), HasSubstr("✗ Nothing to undo"));
  EXPECT_EQ(session_to_zrt(studio.session()), "#other# {\n}\n");
  // Ctrl-D closes at once, unsaved changes or not.
  screen.type("\x04");
  EXPECT_TRUE(studio.stop_signal().is_set());
}

TEST(StudioScreen, TheWordsOfOtherProgramsForLeavingOrSavingAddNoTask) {
  Studio studio({.initial = loaded("#planner# {\n  -> Outline\n}\n")});
  test::AppDriver screen = seen(studio, {120, 20});
  for (const std::string_view word : {"q", ":q", "wq", "x", "quit", "exit"}) {
    act(screen, ":", std::string(word) + "\r");
    EXPECT_THAT(screen.text(), HasSubstr("To leave the Studio, type /q")) << word;
    screen.press("\x1b");
  }
  act(screen, ":", "w\r");
  EXPECT_THAT(screen.text(), HasSubstr("To save, type /w or /w <name>"));
  screen.press("\x1b");
  EXPECT_EQ(session_to_zrt(studio.session()), "#planner# {\n  -> Outline\n}\n");
  EXPECT_FALSE(studio.stop_signal().is_set());
  // A task of more than one word is still a task.
  act(screen, ":", "quit smoking\r");
  EXPECT_EQ(session_to_zrt(studio.session()), "#planner# {\n  -> Outline\n  -> quit smoking\n}\n");
}

TEST(StudioScreen, DrawsOutlineInspectorAndActions) {
  Studio studio({.initial = loaded("#planner# {\n  -> Outline the topic\n}\n//\n  #a# {\n  }\n//\n")});
  test::AppDriver screen = seen(studio, {120, 14});
  screen.press("j");
  const Strings picture = screen.picture();
  const std::string rule = "│";
  EXPECT_THAT(
      picture,
      ElementsAre(
          "  WORKFLOW STUDIO  /  primary    DESIGN    0/1 done", "  OUTLINE    Direct actions  ·  i inspect  ·  ? help",
          "    ▾ □ #planner#  1 task                                                            │  INSPECTOR",
          "  ›   □  Outline the topic                                                           │  "
          "──────────────────────────",
          "    ──── PARALLEL ────                                                               │  TASK",
          "    · □ #a#  0 tasks                                                                 │  Outline the topic",
          "    ──── END PARALLEL ────                                                           │",
          "                                                                                     │  RUNTIME",
          "                                                                                     │  status     pending",
          "────────────────────────────────────────────────────────────────────────────────", "  Ready", "  NAVIGATION",
          "  ↑↓ Select   Enter Expand   a Task   A Agent   e Edit   d Delete",
          "  r Run   s Save   u Undo   : Command   ? Help   Esc Exit"));

  // Narrower than 120 columns the inspector replaces the outline, and only while inspecting.
  screen.size = {119, 14};
  EXPECT_THAT(screen.text(), Not(HasSubstr("RUNTIME")));
  screen.press("i");
  EXPECT_THAT(screen.text(), HasSubstr("RUNTIME"));
  EXPECT_THAT(screen.text(), Not(HasSubstr("#planner#")));
  screen.type("\t");
  EXPECT_THAT(screen.text(), HasSubstr("#planner#"));

  // What does not fit the inspector is reached by scrolling it while it has the focus, in either layout.
  for (const tui::Size size : {tui::Size{120, 14}, tui::Size{119, 14}}) {
    screen.size = size;
    screen.press("i");
    EXPECT_THAT(screen.text(), Not(HasSubstr("✓ Ready to run")));
    screen.type("\x1b[6~");  // PgDn
    EXPECT_THAT(screen.text(), HasSubstr("elapsed"));
    screen.type("\x1b[F");  // End
    EXPECT_THAT(screen.text(), HasSubstr("✓ Ready to run"));
    EXPECT_THAT(screen.text(), HasSubstr("INSPECTOR  │  Esc back  ↑↓/13L 100%"));
    screen.type("\x1b[H");  // Home
    EXPECT_THAT(screen.text(), Not(HasSubstr("✓ Ready to run")));
    screen.type("\x1b[F\x1b");
    EXPECT_THAT(screen.text(), HasSubstr("  ›   □  Outline the topic"));
    EXPECT_THAT(screen.text(), Not(HasSubstr("✓ Ready to run")));
  }
}

TEST(StudioScreen, ARowWiderThanTheOutlineEndsInAnEllipsisWhereItIsCut) {
  Studio studio({.initial = loaded("#planner_of_the_whole_release# {\n  -> Outline the topic and each of its parts in "
                                   "the order a reader needs them\n}\n")});
  for (const auto& [width, agent, task] :
       {std::tuple{60, "  › ▾ □ #planner_of_the_whole_release#  1 task",
                   "      □  Outline the topic and each of its parts in the o…"},
        std::tuple{44, "  › ▾ □ #planner_of_the_whole_release#  1…", "      □  Outline the topic and each of it…"}}) {
    test::AppDriver screen(studio.app(), {width, 10});
    const Strings picture = screen.picture();
    EXPECT_EQ(picture.at(2), agent) << width;
    EXPECT_EQ(picture.at(3), task) << width;
  }
}

TEST(StudioScreen, PaletteFormsAndQuestions) {
  Studio studio({});
  test::AppDriver screen = seen(studio, {120, 30});
  act(screen, "a", "\r");
  EXPECT_THAT(screen.text(), HasSubstr("✗ Value cannot be empty  ·  edit and retry  ·  Esc cancel"));
  screen.type("x\r");
  EXPECT_THAT(screen.text(), HasSubstr("✗ Select or create an Agent first"));
  screen.type("\x1b");
  EXPECT_THAT(screen.text(), HasSubstr("Action cancelled"));

  act(screen, ":", "/w\r");
  EXPECT_THAT(screen.text(), HasSubstr("✗ Nothing to save"));
  screen.type("\x1b");
  act(screen, "#", "lead#\r");
  EXPECT_THAT(screen.text(), HasSubstr("✓ Command applied"));
  act(screen, ":", "/zz\r");
  EXPECT_THAT(screen.text(), HasSubstr("✗ Unknown command '/zz'  (/r /w /h /q)"));
  screen.type("\x1b");
  act(screen, "-", "> step one\r");
  EXPECT_EQ(session_to_zrt(studio.session()), "#lead# {\n  -> step one\n}\n");
  act(screen, ":", "/w out\r");
  EXPECT_THAT(screen.text(), HasSubstr("✓ saved → out.zrt"));
  EXPECT_TRUE(is_file("out.zrt"));
  act(screen, ":", "/w nowhere/out\r");  // a folder that is not there: the palette stays open with the cause
  EXPECT_THAT(screen.text(), HasSubstr("✗ [Errno 2] No such file or directory: 'nowhere/out.zrt'  ·  edit and retry"));
  screen.type("\x1b");

  // A task the grammar splits in two stops the run before it starts.
  screen.press("j");
  act(screen, "e", "\x15one -> two\r");
  EXPECT_EQ(session_to_zrt(studio.session()), "#lead# {\n  -> one -> two\n}\n");
  screen.press("r");
  EXPECT_THAT(screen.text(), HasSubstr("✗ Cannot map ZRT runtime steps: ZRT UI/runner task mismatch (1 != 2)"));
  EXPECT_EQ(studio.mode(), Mode::navigation);
  EXPECT_FALSE(studio.run_active());

  screen.press("?");
  EXPECT_THAT(screen.text(), HasSubstr("WORKFLOW STUDIO — keyboard"));
  screen.type("\x1b");
  // Leaving with changes never saved asks first: n or Esc stay, Enter or y leave.
  screen.press("\x1b");
  EXPECT_THAT(screen.text(), HasSubstr("Close Studio without saving? The changes are lost."));
  EXPECT_THAT(screen.text(), HasSubstr("● MODIFIED"));
  screen.press("n");
  EXPECT_EQ(studio.mode(), Mode::navigation);
  act(screen, ":", "/q\r");
  EXPECT_EQ(studio.mode(), Mode::confirm_close);
  screen.type("\x1b");
  EXPECT_EQ(studio.mode(), Mode::navigation);
  EXPECT_FALSE(studio.stop_signal().is_set());
  screen.press("\x1b");
  screen.press("\r");
  EXPECT_TRUE(studio.stop_signal().is_set());
}

TEST(StudioScreen, DeletingMarkersAndAgentsKeepsBlocksAndTheCurrentAgentRight) {
  Studio studio({.initial = loaded("#a# {\n}\n//\n  #b# {\n  }\n//\n\n//\n  #c# {\n    -> x\n  }\n//\n")});
  test::AppDriver screen = seen(studio, {120, 30});
  screen.press("jdy");
  EXPECT_EQ(session_to_zrt(studio.session()), "#a# {\n}\n#b# {\n}\n//\n  #c# {\n    -> x\n  }\n//\n\n");
  EXPECT_FALSE(studio.session().parallel_open);
  act(screen, ":", "//\r");
  EXPECT_TRUE(studio.session().parallel_open);
  EXPECT_THAT(session_to_zrt(studio.session()), ::testing::EndsWith("//\n\n//\n"));

  // The current agent was inside what went, so a bare task goes to its parent.
  Studio nested({.initial = loaded("#top# {\n  #mid# {\n  }\n}\n")});
  test::AppDriver outline = seen(nested, {120, 30});
  outline.press("j");
  act(outline, "A", "low\r");
  EXPECT_EQ(nested.session().last_agent->name, "low");
  outline.press("dy");
  act(outline, ":", "-> after\r");
  EXPECT_EQ(session_to_zrt(nested.session()), "#top# {\n  -> after\n}\n");
  outline.press("kdy");
  act(outline, ":", "-> lost\r");
  EXPECT_THAT(outline.text(), HasSubstr("✗ Create an #agent# first"));
}

TEST(StudioScreen, TypingAtAQuestionAnswersNothingAndStaysUnsent) {
  const char* source = "#a# {\n  -> one\n}\n";
  Studio studio({.initial = loaded(source)});
  test::AppDriver screen = seen(studio, {120, 30});
  screen.press("d");
  screen.type("yes, do it\r");  // typed on as the question appears, before it could be read
  screen.press("\x1b");
  EXPECT_EQ(session_to_zrt(studio.session()), source);
  EXPECT_EQ(studio.mode(), Mode::command);
  EXPECT_THAT(screen.text(), HasSubstr("yes, do it"));
  EXPECT_THAT(screen.text(), HasSubstr("Typed at the question; not applied"));
}

TEST(StudioScreen, AnEnterAsTheQuestionAppearsLeavesNothing) {
  Studio studio({});
  test::AppDriver screen = seen(studio, {120, 30});
  act(screen, "A", "planner\r");  // a change never saved
  advance_clock(1s);
  screen.type("\x1b");  // asks whether to leave without saving
  screen.type("\r");    // on its heels, before anyone could read the question
  EXPECT_EQ(studio.mode(), Mode::confirm_close);
  EXPECT_FALSE(studio.stop_signal().is_set());
  advance_clock(1s);
  screen.press("\r");
  EXPECT_TRUE(studio.stop_signal().is_set());
}

TEST(StudioScreen, RunMarksTasksAndAsksBeforeStopping) {
  test::UserTerminal terminal;
  terminal.resize(120, 30);
  Event release;
  std::string ran;
  Studio studio({.initial = loaded("#a# {\n  -> one\n  -> two\n}\n"),
                 .tty = tui::Tty{terminal.fd(), terminal.fd()},
                 .runner = [&](const std::string& path, const zrt::RunOptions& options) {
                   ran = read_bytes(path);
                   options.on_events(Json::parse(R"([{"type":"step_started","stepId":"0.0"}])").items());
                   release.wait();
                   options.on_events(Json::parse(R"([{"type":"step_completed","stepId":"0.0"}])").items());
                   return zrt::WorkflowRunResult{.ok = true};
                 }});
  const Event closed = run_in_background("studio", [&] { studio.run(); });
  ASSERT_TRUE(test::eventually([&] { return terminal.shows("WORKFLOW STUDIO"); }));
  advance_clock(1s);   // no key is meant for a screen before it has been seen
  terminal.type("r");  // which runs once it has stood alone
  ASSERT_TRUE(test::eventually([&] {
    advance_clock(100ms);
    return terminal.shows("Esc=cancel options");
  }));
  terminal.type("\x1b");
  ASSERT_TRUE(test::eventually([&] { return terminal.shows("Stop the running workflow and close Studio?"); }));
  advance_clock(1s);  // a pause, as a person makes before an answer
  terminal.type("\r");
  ASSERT_TRUE(test::eventually([&] { return terminal.shows("Workflow continues"); }));
  release.set();
  // The end of the run clears the notice set while it ran, so the status row shows the result.
  ASSERT_TRUE(test::eventually([&] { return terminal.shows("r Run again"); }));
  EXPECT_TRUE(terminal.shows("1/2 done"));
  ASSERT_TRUE(test::eventually([&] { return terminal.shows("✓ ZRT done  │  r=run again"); }));
  terminal.clear();
  terminal.type("\x1b");
  ASSERT_TRUE(test::eventually([&] { return terminal.shows("NAVIGATION"); }));
  terminal.type("\x1b");
  closed.wait();
  EXPECT_EQ(ran, "#a# {\n  -> one\n  -> two\n}\n");
}

TEST(StudioScreen, StoppingARunClosesTheStudioAndAbortsTheRunner) {
  test::UserTerminal terminal;
  terminal.resize(120, 30);
  Event aborted;
  Studio studio({.initial = loaded("#a# {\n  -> one\n}\n"),
                 .tty = tui::Tty{terminal.fd(), terminal.fd()},
                 .runner = [&](const std::string&, const zrt::RunOptions& options) {
                   options.abort_event->wait();
                   aborted.set();
                   return zrt::WorkflowRunResult{.ok = false, .msg = "cancelled"};
                 }});
  const Event closed = run_in_background("studio", [&] { studio.run(); });
  ASSERT_TRUE(test::eventually([&] { return terminal.shows("WORKFLOW STUDIO"); }));
  advance_clock(1s);   // no key is meant for a screen before it has been seen
  terminal.type("r");  // which runs once it has stood alone
  ASSERT_TRUE(test::eventually([&] {
    advance_clock(100ms);
    return terminal.shows("Esc=cancel options");
  }));
  terminal.type("\x1b");
  ASSERT_TRUE(test::eventually([&] { return terminal.shows("[ Stop & close ]"); }));
  advance_clock(1s);
  terminal.type("y");
  closed.wait();
  EXPECT_TRUE(aborted.is_set());
}

}  // namespace
}  // namespace qorvane::workflow::studio
