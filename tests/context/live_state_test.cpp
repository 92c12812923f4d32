/*
 * Compares the text that tells the model about the present moment with exact expected strings: the
 * tagged blocks of the user message, the detected language and the snapshot of the terminals. The
 * terminal test relies on the order of its calls, since taking a snapshot uses up the news and a
 * later one may be empty.
 */
#include "context/live_state.hpp"

#include "base/regex.hpp"
#include "context/terminals_snapshot.hpp"
#include "fixture.hpp"
#include "runtime/terminals.hpp"
#include "support/fake_session.hpp"
#include "terminal/viewport.hpp"

namespace qorvane::context {
namespace {

TEST_F(ContextTest, TheLiveStateHoldsOnlyTheBlocksThatHaveSomethingToSay) {
  state->merge(Json::parse(R"({"objective": "ship it", "shortTermMemory": "\n - note", "_files_seen": ["a", "b"],
    "_direct_commands": [{"command": "make", "returncode": 2}, {"command": "cd x", "returncode": null}], "_direct_commands_readable": false})"));
  // The loop counts from zero, so 1 is shown as step 2 of 30.
  const std::string text =
      build_user_message(*state, {.task = "go", .loop = 1, .max_loops = 30, .facts = {.cwd = "/p", .inbox = "[1]"}});
  // The clock is the one part that changes between runs, so it is replaced before the comparison.
  EXPECT_EQ(Regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)").replace(text, "TIME"), R"(
<objective>
ship it
</objective>

<progress>
step 2/30 — 0 command(s) executed so far
</progress>

<files_seen>
  a, b
</files_seen>

<session_memory>
[Session Memory]
  - note
</session_memory>

<sub_terminals>
(none)
</sub_terminals>

<user_terminal>
Since your last turn the user ran these commands directly in term0:
  $ make  (exit 2)
  $ cd x
Their output is not in this conversation.
</user_terminal>

<inbox>
[1]
</inbox>

<environment_now>
CWD: /p
</environment_now>

<now>
TIME (local)
</now>
)");
}

TEST(Language, HanWinsOverKana) {
  // The first text holds both scripts and would be JA if kana were looked at first.
  const char* cases[][2] = {{"ひらがな漢字", "ZH"}, {"カタカナ", "JA"}, {"한글", "KO"}, {"café", "EN"}};
  for (const auto& [text, code] : cases) EXPECT_EQ(detect_lang(text), code);
}

TEST_F(ContextTest, ATerminalShowsWhenItHasNewOutputEvenWithAFullBuffer) {
  foundation::replace_runtime_overrides(Json::object({{"terminal_buffer_lines", 3}, {"terminal_tail_lines", 2}}));
  const auto session = std::make_shared<test::FakeSession>();
  runtime::register_terminal({.session = session, .command = "job", .name = runtime::root_terminal});
  session->print("1\n2\n\x1b[1m3\nme@host:~$ ");
  // The bold escape is stripped and the waiting prompt is not shown as output.
  EXPECT_EQ(get_terminals_snapshot(*state),
            "[SUB-TERMINALS — Alive]\n  term0 (job): showing last 2/3\n    | 2\n    | 3");
  EXPECT_EQ(get_terminals_snapshot(*state), "");

  // The buffer already holds its three lines, so the line count alone cannot reveal the new
  // output.
  session->print("go\n4");
  EXPECT_TRUE(get_terminals_snapshot(*state).ends_with("| 4"));
  terminal::scroll_viewport(*state, "term0", 0);
  get_terminals_snapshot(*state);
  // Nothing was printed since the previous snapshot, yet a scrolled terminal still shows itself.
  // With two of three lines in view from the top, one is left below.
  EXPECT_TRUE(contains(get_terminals_snapshot(*state), ": scrolled up 1 lines (lines 1-2/3)"));
  session->close();
  EXPECT_EQ(get_terminals_snapshot(*state), "[SUB-TERMINALS — Dead]\n  term0 (job)");
}

}  // namespace
}  // namespace qorvane::context
