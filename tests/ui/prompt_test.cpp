/*
 * Runs a whole PromptSession with scripted keys and checks the line it returns, the rows it drew
 * and the settings and notices it left. The fixture's show is one complete showing: it posts the
 * keys to the editor's application, records the picture and then wakes the session. One session
 * serves all the showings of a test, so drafts, history and slot changes carry over from one call
 * to the next, and the order of calls matters.
 */
#include "ui/prompt/prompt.hpp"

#include <gmock/gmock.h>

#include "base/regex.hpp"
#include "foundation/preferences.hpp"
#include "foundation/runtime_config.hpp"
#include "foundation/settings.hpp"
#include "gateway/model_cache.hpp"
#include "gateway/profiles.hpp"
#include "gateway/routes.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/terminals.hpp"
#include "support/app_driver.hpp"
#include "support/idle_terminal.hpp"
#include "ui/inbox.hpp"
#include "ui/prompt/session.hpp"
#include "ui/seams.hpp"
#include "ui/status_cache.hpp"

namespace qorvane::ui {
namespace {

using foundation::set_runtime_config;

const std::string up = "\x1b[A", left = "\x1b[D", home = "\x1b[H", del = "\x1b[3~", backspace = "\x7f";
// Three Shift+Up presses reach back to the start of the short inputs used here.
const std::string select_all = "\x1b[1;2A\x1b[1;2A\x1b[1;2A", alt_right = "\x1b[1;3C", new_line = "\x1b\r";
// Folding and unfolding are chords that begin with Ctrl+X; Ctrl+O without it toggles the detail
// instead.
const std::string fold = "\x18\x13", unfold = "\x18\x0f", undo = "\x1a", toggle_detail = "\x0f";

// These are the bracketed paste markers, which let the editor tell pasted text from typed keys.
std::string paste(const std::string& text) { return "\x1b[200~" + text + "\x1b[201~"; }
std::string alt(char key) { return {'\x1b', key}; }

class Prompt : public testing::Test {
 protected:
  Prompt() {
    runtime::register_terminal({.name = runtime::root_terminal});
    runtime::register_agent({.name = "primary", .role = runtime::AgentRole::primary});
    runtime::set_current_agent_id("primary");
    // Comes last, once the terminal and the agent that the status slots name are registered and
    // current.
    sync_status_context();
  }

  /// One showing of the prompt, which is woken if the keys do not end it. `rows` is what it showed last.
  PromptSession::Result show(const std::string& keys, int columns = 120, const Path& directory = "/p") {
    const Event wake;
    // The posted work runs inside session.run below. It takes the picture before it sets wake,
    // while the prompt is still up, and it refers to locals of this call, so it has to finish
    // before show returns.
    session.editor().app().post([&] {
      test::AppDriver driver(session.editor().app(), {columns, 24});
      driver.type(keys);
      rows = driver.picture();
      wake.set();
    });
    return session.run(directory, wake);
  }
  /// The input that the keys leave, without the placeholders' random tags.
  std::string input_after(const std::string& keys) {
    show(keys);
    // A showing that ends without Enter leaves its text as the default of the next one. Clearing
    // it keeps one case from leaking into another.
    pending_prompt_default().set("");
    return Regex(" @[0-9a-f]{8}").replace(session.editor().input().text(), "");
  }
  // Splitting once cuts off the directory and leaves the slots as one string. This relies on a
  // directory without spaces.
  std::string slots() const { return split_words(rows.front(), 1).back(); }

  test::IdleTerminal terminal;
  PromptSession session{tui::History(), {}};
  Strings rows;
};

TEST_F(Prompt, CollapsesLargePastesIntoTokensThatAreEditedWhole) {
  const std::string three = paste("a\r\nb\r\n");
  // Two lines or 149 characters stay as text, counted in characters and not in bytes, as the wide
  // ones show. The limit is reached at 150 characters or at three lines, and the open line after
  // the last break counts. Left steps over a whole token, and Delete or Backspace removes one
  // whole. A snippet around a token counts the lines behind it: one for a and three for the paste
  // make 4.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {paste("a\r\nb"), "a\nb"},
      {paste(repeat("好", 149)), repeat("好", 149)},
      {paste(repeat("x", 150)), "[Pasted #1 ~1 lines]"},
      {three + left + "<", "<[Pasted #1 ~3 lines]"},
      {three + three + left + del, "[Pasted #1 ~3 lines]"},
      {three + three + left + backspace, "[Pasted #2 ~3 lines]"},
      {"see " + three + "\x17", "see "},
      {three + unfold, "a\nb\n"},
      {"word" + select_all + fold, "word"},
      {"a" + new_line + three + select_all + fold, "[Snippet #2 ~4 lines]"},
      {"a" + new_line + "b" + select_all + fold + undo, "a\nb"},
  };
  for (const auto& [keys, expected] : cases) EXPECT_EQ(input_after(keys), expected) << quote_literal(keys);

  // The undo brings the snippet back, with the paste token inside it. Submitting writes out both
  // levels and trims the ends.
  EXPECT_EQ(show(" x" + three + select_all + fold + unfold + undo + "\r").line.text, "xa\nb");
  EXPECT_THAT(show(up + "\r").line.text, testing::StartsWith("[Snippet #2")) << "a token dies with its line";
  set_runtime_config("paste_summary", false);
  EXPECT_EQ(input_after(three), "a\nb\n");
}

TEST_F(Prompt, KeepsWhatWasTypedWhenAnotherThreadEndsIt) {
  pending_prompt_notice().set("The terminal is busy.");
  EXPECT_EQ(show("see " + paste("a\nb\nc")).line.end, PlainLine::End::cancelled);
  EXPECT_EQ(rows.front(), "  The terminal is busy.");
  park_input("");
  // The draft comes back with its paste written out, so the ! lands after the c.
  EXPECT_EQ(show("!\r").line.text, "see a\nb\nc!");
  EXPECT_THAT(rows.front(), testing::StartsWith("  /p"));
}

TEST_F(Prompt, FitsSlotsAndToolbarToTheWidth) {
  // No shell is started here, and the toolbar says so.
  set_run_input_state(RunInputState::queued);
  // The widths come in pairs around each step: the agent slot appears between 61 and 62 columns,
  // the model slot between 77 and 78, and the terminal slot between 107 and 108.
  const std::vector<std::tuple<int, std::string, std::string>> cases = {
      {53, "ACT", "↑0 ↓0"},
      {61, "ACT", "last —  ·  ↑0 ↓0"},
      {62, "primary | ACT", "last —  ·  ↑0 ↓0"},
      {77, "primary | ACT", "last —  ·  ↑0 ↓0  ·  input queued"},
      {78, "primary | ACT | auto-routing", "last —  ·  ↑0 ↓0  ·  input queued"},
      {107, "primary | ACT | auto-routing", "term0 · down  │  last —  ·  ↑0 ↓0  ·  input queued"},
      {108, "primary | ACT | auto-routing | primary@term0", "term0 · down  │  last —  ·  ↑0 ↓0  ·  input queued"},
  };
  for (const auto& [columns, expected_slots, toolbar] : cases) {
    show("", columns);
    EXPECT_EQ(slots(), expected_slots) << columns;
    EXPECT_EQ(rows.back(), toolbar) << columns;
  }
  show("", 80, "/" + repeat("·", 28));
  EXPECT_EQ(slots(), "primary | ACT") << "some terminals draw these dots two cells wide";
  // A directory of wide characters is cut at the front to the cells it has, so the row keeps its end.
  show("", 60, "/tmp/" + repeat("目录", 20) + "/end");
  // The path needs 5 + 80 + 4 = 89 cells, so it must be cut. The five units compared are bytes:
  // two spaces and the three of the ellipsis.
  EXPECT_EQ(rows.front().substr(0, 5), "  …") << rows.front();
  EXPECT_LE(cell_width(rows.front()), 60) << rows.front();
  EXPECT_THAT(rows.front(), testing::HasSubstr("目录/end")) << rows.front();
}

TEST_F(Prompt, AppliesASlotOnlyOnEnter) {
  // The two = edit the effort and Alt+Right moves its slot, but x arrives without an Enter before
  // it, so both edits are dropped and x goes into the input.
  EXPECT_EQ(input_after(toggle_detail + alt('4') + "==" + alt_right + "x"), "x");
  EXPECT_EQ(slots(), "primary | ACT | auto-routing | low | primary@term0");

  // The Enter in the middle applies the new effort and the new place together. What follows it
  // changes nothing and only leaves notices, which are drained in the order of the keys.
  show(alt('4') + "---" + home + alt_right + "\r" + alt('9') + alt('1') + up);
  EXPECT_EQ(slots(), "primary | ACT | auto-routing | primary@term0 | max");
  const Json saved = foundation::preferences::get_ui_preferences();
  EXPECT_EQ(saved["reasoning_effort"], "max");
  EXPECT_EQ(saved["rprompt_slot_order"], "messages,agent,mode,model,terminal,effort");
  EXPECT_EQ(deferred_notices().drain(),
            (Strings{"Reasoning effort set to max.", "Status slot 9 is not visible in the current layout.",
                     "Switching to another agent is not available in this version."}));
}

TEST_F(Prompt, TheModelSlotLeavesADirectRoute) {
  gateway::routes::save_route({.name = "own", .base_url = "http://127.0.0.1:1", .model = "mine", .key_env = "KEY"});
  gateway::routes::select("own");
  gateway::model_cache::refill({{.id = "small"}, {.id = "large"}}, gateway::backend_cache_key());
  // The choice comes from the cached list and not from the direct route, so one Enter changes both
  // the model and the route, and a single notice reports them.
  show(alt('3') + up + up + "\r");
  EXPECT_EQ(deferred_notices().drain(), Strings{"Model set to small. Model route: back to qorvane."});
  EXPECT_EQ(foundation::get_selected_model(), "small");
}

TEST_F(Prompt, TheAgentSlotSubmitsACommandAndTheDraftReturns) {
  runtime::register_agent({.name = "scout"});
  // Set up before the seam is replaced, because seams are shared and must be reset however the
  // test ends.
  const ScopeExit restore([] { seams().agent_switch_offered = nullptr; });
  seams().agent_switch_offered = [] { return true; };
  // The slot submits its command as the line, so the draft has to wait for the next showing.
  EXPECT_EQ(show("draft" + alt('1') + up + "\r").line.text, "/agent scout");
  EXPECT_EQ(show("\r").line.text, "draft");
}

TEST_F(Prompt, TheMessageMarkOpensTheReaderAtTheChosenMessage) {
  // Starts with a word that is no message's key, so a reader that was never opened fails the
  // check.
  std::string opened_at = "nothing";
  seams().open_inbox = [&](const std::string& key) { opened_at = key; };
  inbox().post({.key = "a", .title = "First"});
  inbox().post({.key = "b", .title = "Second"});
  show(alt('0') + up);
  EXPECT_EQ(rows.back(), "messages 2/2  • Second  ↑↓ skim  Enter read  Esc cancel");
  // The reader opens when the returned detour is called, after show has finished with the screen.
  show("draft" + alt('0') + up + "\r").detour();
  EXPECT_EQ(opened_at, "b");

  inbox().mark_all_read();
  // With nothing unread, Alt+0 leads to the reader by itself, with no skimming and no Enter. The
  // draft outlasts both detours.
  show(alt('0')).detour();
  EXPECT_EQ(opened_at, "");
  EXPECT_EQ(show("\r").line.text, "draft");
}

}  // namespace
}  // namespace qorvane::ui
