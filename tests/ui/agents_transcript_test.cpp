/*
 * Turns markdown, agent events and profile data into rows and compares the plain text of those
 * rows, with styles, fills and toggles checked only where they matter. Events made by event() go
 * through build_blocks, which folds them into blocks, and the blocks go through render_block or
 * render_rows at a fixed width. The row cache is tested apart, on blocks written by hand. A width
 * passed to a renderer is part of the expectation, since wrapping, tables and the card depend on
 * it.
 */
#include "ui/agents_view/transcript.hpp"

namespace qorvane::ui::agents_view {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

Strings texts(const Rows& rows) {
  Strings out;
  for (const Row& row : rows) out.push_back(row.text);
  return out;
}

Fragments words(std::string text) { return {{std::move(text), ""}}; }

TEST(AgentsTranscript, ReadsInlineMarkdown) {
  // An asterisk or underscore inside a word is plain text, as is a marker with no partner. A link
  // whose label equals its address is shown once instead of twice.
  const std::vector<std::pair<std::string, Fragments>> cases = {
      {"a `x*y*` b", {{"a ", ""}, {"x*y*", "class:md.code"}, {" b", ""}}},
      {"**bold** and *it*", {{"bold", "class:md.bold"}, {" and ", ""}, {"it", "class:md.italic"}}},
      {"snake_case_name and a*b*c", {{"snake_case_name and a*b*c", ""}}},
      {"~~gone~~", {{"gone", "class:md.strike"}}},
      {"[site](https://x.io)", {{"site", "class:md.link"}, {" https://x.io", "class:muted"}}},
      {"[https://x.io](https://x.io)", {{"https://x.io", "class:md.link"}}},
      {"**open", {{"**open", ""}}},
  };
  for (const auto& [source, fragments] : cases) EXPECT_EQ(inline_markdown(source), fragments) << source;
  // The base style is put in front of the inline one, so bold text in a user message carries both
  // classes.
  EXPECT_EQ(inline_markdown("**b**", "class:user.text"), (Fragments{{"b", "class:user.text class:md.bold"}}));
}

TEST(AgentsTranscript, DrawsMarkdownOneSourceLineAtATime) {
  const Fragments gutter = words("● ");
  const Fragments rest = words("  ");
  // The three empty lines between two and three shrink to one row, and that row still carries the
  // gutter for later rows.
  EXPECT_THAT(texts(markdown_rows("one\ntwo\n\n\n\nthree", 40, gutter, rest)),
              ElementsAre("● one", "  two", "  ", "  three"));
  // Wrapped text lines up under the item's text, not its bullet: "● • top that wraps" takes 18 of
  // 20 columns, so "here" moves down behind four spaces, two of gutter and two for the bullet.
  EXPECT_THAT(
      texts(markdown_rows("- top that wraps here\n  - inner\n    - third\n1. first\n> said\n* * *", 20, gutter, rest)),
      ElementsAre("● • top that wraps", "    here", "    ◦ inner", "      ▪ third", "  1. first", "  ▎ said",
                  "  ──────────────────"));
  // The fence is left open on purpose, as it is while an answer streams in. The five spaces before
  // x are two of gutter, one of padding and the two of the source.
  const Rows code = markdown_rows("```py\n  x = 1", 20, gutter, rest);
  EXPECT_THAT(texts(code), ElementsAre("●  py", "     x = 1"));
  EXPECT_EQ(code[1].fill, "class:md.codeblock");
  // Columns are as wide as their widest cell once markup is removed: **22** counts as two, so b is
  // padded to two.
  EXPECT_THAT(texts(markdown_rows("| a | b |\n|---|:--:|\n| 1 | **22** |", 30, {}, {})),
              ElementsAre("a │ b ", "──┼───", "1 │ 22"));
  // At width 12 the grid gives way to cells joined by a dot, and the rule under the header goes
  // too.
  EXPECT_THAT(texts(markdown_rows("| name | value |\n|--|--|\n| x | y |", 12, {}, {})),
              ElementsAre("name · value", "x · y"));
}

runtime::UIEventPtr event(std::string type, Json data = Json::object(), std::string detail = {},
                          std::string summary = {}) {
  // The counter is shared by all tests in the process, so numbers rise with each call but their
  // values depend on what ran before; a test that needs exact times sets them itself.
  static uint64_t seq = 0;
  runtime::AgentUIEvent made{.event_type = std::move(type),
                             .summary = std::move(summary),
                             .detail = std::move(detail),
                             .data = std::move(data)};
  // Read from made.data because data has been moved from by now.
  made.tool_call_id = made.data["toolCallId"].str();
  made.seq = ++seq;
  made.timestamp = static_cast<double>(seq);
  return std::make_shared<const runtime::AgentUIEvent>(std::move(made));
}

std::string numbered(int count) {
  Strings lines;
  for (int n = 1; n <= count; ++n) lines.push_back(fmt::format("line {}", n));
  return join(lines, "\n");
}

TEST(AgentsTranscript, FoldsEventsIntoBlocks) {
  // The three pieces join into one body. ai_end closes the block, which removes the cursor
  // animation that the open block below still has on its last row.
  const Blocks streamed = build_blocks(
      {event("ai_stream", {}, "Hel"), event("ai_stream", {}, "lo "), event("ai_stream", {}, "there"), event("ai_end")},
      "rev");
  ASSERT_EQ(streamed.size(), 1);
  EXPECT_EQ(streamed[0].body, "Hello there");
  EXPECT_EQ(render_block(streamed[0], 40).back().anim, "");
  const Blocks open = build_blocks({event("ai_stream", {}, "Hel")}, "rev");
  EXPECT_EQ(render_block(open[0], 40).back().anim, "cursor");

  // Output without a started tool gets a block of its own, agent_done and workflow_completed add
  // no row, and an approval_resolved event with no data reads as denied, with "action" in place of
  // a kind.
  const Blocks kinds = build_blocks(
      {event("tool_output", {}, "orphan"), event("agent_done"), event("agent_aborted", {}, "stopped"),
       event("workflow_completed", {}, {}, "workflow_completed"), event("approval_resolved", {}, {}, "rm x")},
      "rev");
  EXPECT_THAT(texts(render_rows(kinds, 40, {})),
              ElementsAre("● output  1L  ▸", "", "✗ Interrupted  stopped", "", "✗ Denied  action", "  │ rm x"));
  EXPECT_TRUE(
      render_rows(build_blocks({event("tool_started", Json::object({{"name", "task_complete"}}))}, "rev"), 40, {})
          .empty());
}

TEST(AgentsTranscript, FoldsToolOutputUnderItsHeadRow) {
  // Builds the block of one shell call. Both events get id c1 so that they fold together, and
  // their times are set to 10 and 10 + seconds, since event() would stamp them with its counter.
  // The output event names no call and follows the finish, yet its lines belong to the same block.
  const auto call = [](int lines, bool ok, double seconds) {
    runtime::AgentUIEvent finished =
        *event("tool_finished",
               Json::object({{"content", "shell"}, {"meta", Json::object({{"ok", ok}, {"salient", "seq"}})}}));
    finished.timestamp = 10 + seconds;
    runtime::AgentUIEvent started = *event("tool_started", Json::object({{"name", "shell"}, {"command", "seq"}}));
    started.timestamp = 10;
    started.tool_call_id = finished.tool_call_id = "c1";
    return build_blocks(
               {std::make_shared<const runtime::AgentUIEvent>(started),
                std::make_shared<const runtime::AgentUIEvent>(finished), event("tool_output", {}, numbered(lines))},
               "rev")
        .front();
  };
  const Block done = call(42, true, 2.3);
  EXPECT_THAT(texts(render_block(done, 60)), ElementsAre("● shell  seq  42L · 2.3s  ▸"));
  const Rows unfolded = render_block(done, 60, true);
  // One head row and 42 lines of output.
  EXPECT_EQ(unfolded.size(), 43);
  EXPECT_EQ(unfolded.front().text, "● shell  seq  42L · 2.3s  ▾");
  EXPECT_EQ(unfolded.back().text, "  │ line 42");
  EXPECT_EQ(unfolded.back().toggle, "c1");

  // A failed call shows its first three lines even while folded, and its head says "failed" where
  // the duration would be: 10 lines less 3 leaves "+7 lines".
  EXPECT_THAT(texts(render_block(call(10, false, 0.5), 60)),
              ElementsAre("● shell  seq  failed · 10L  ▸", "  │ line 1", "  │ line 2", "  │ line 3", "  │ … +7 lines"));
  const Rows long_one = render_block(call(500, true, 0), 60, true);
  // Unfolding stops at 400 lines: the head, 400 lines and the row that counts the other 100.
  EXPECT_EQ(long_one.size(), 402);
  EXPECT_EQ(long_one.back().text, "  │ … +100 lines");
}

TEST(AgentsTranscript, TheRowCacheRedrawsWhatGrewAndKeepsBlocksThatShareAKey) {
  BlockRowCache cache;
  // Two tools share the key c1, so a cache that looked rows up by key alone would draw shell twice
  // and lose read.
  Blocks blocks = {{.kind = "assistant", .key = "s1", .body = "one"},
                   {.kind = "tool", .key = "c1", .title = "shell", .status = "done"},
                   {.kind = "tool", .key = "c1", .title = "read", .status = "done"}};
  const auto shown = [&] {
    Strings out;
    for (const Row* row : cache.render(blocks, 40, {}, false)) out.push_back(row->text);
    return out;
  };
  EXPECT_THAT(shown(), ElementsAre("● one", "", "● shell", "", "● read"));
  // The key s1 stays while the body grows, so the cached rows must be dropped because of the
  // content, not the key.
  blocks[0].body += " two";
  blocks.pop_back();
  EXPECT_THAT(shown(), ElementsAre("● one two", "", "● shell"));
}

TEST(AgentsTranscript, ShowsEveryLineOfWhatIsAskedWithControlsVisible) {
  // The command is shown whole, with the tab and the escape character drawn as visible symbols, so
  // that what is approved can be read exactly.
  const Block approval{.kind = "approval", .key = "p1", .title = "command", .body = "echo a\nrm -rf x\tnow\x1b"};
  EXPECT_THAT(texts(render_block(approval, 40)),
              ElementsAre("◐ Needs your approval  command", "  │ echo a", "  │ rm -rf x␉now␛"));
  const Block user{.kind = "user", .key = "u1", .body = "first\nsecond", .status = "queued"};
  EXPECT_THAT(texts(render_block(user, 40)),
              ElementsAre(" › first", "   second", "   queued · delivered at the next step"));
}

TEST(AgentsTranscript, DrawsTheProfileCard) {
  // An unavailable model adds the warning before the source of the choice, and the long value
  // wraps under its own column inside a 40-column frame.
  Profile profile{.name = "rev",
                  .role_label = "employee",
                  .title = "Reviewer",
                  .model = "m1",
                  .model_source = "pinned at hire",
                  .model_available = false,
                  .deployment = "not deployed · home term0",
                  .tools = "all tools"};
  EXPECT_THAT(texts(profile_rows(profile, 40)), ElementsAreArray({
                                                    "╭─ rev · employee ─────────────────────╮",
                                                    "│ Reviewer                             │",
                                                    "│                                      │",
                                                    "│ model   m1  ⚠ not offered by         │",
                                                    "│         backend  (pinned at hire)    │",
                                                    "│ deploy  ○ not deployed · home term0  │",
                                                    "│ tools   all tools                    │",
                                                    "╰──────────────────────────────────────╯",
                                                }));
}

}  // namespace
}  // namespace qorvane::ui::agents_view
