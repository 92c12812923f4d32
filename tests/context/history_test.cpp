/*
 * Checks how terminal steps and chat messages are cut down, by giving small histories to free
 * functions and comparing what comes back, often the whole text. Terminal steps, built by one
 * helper, are either cleared in place or turned into a digest. Chat messages go through views that
 * must agree whether the history is whole or outlined, and whether it is read afresh or counted as
 * it grows. The chat tests that depend on the message limit set it in the runtime configuration
 * before they call a view. The last test carries a state over and looks at what remains.
 */
#include "context/history.hpp"

#include "context/carry.hpp"
#include "context/terminal_history.hpp"
#include "fixture.hpp"

namespace qorvane::context {
namespace {

// The code is a Json and not an int so that nullptr can stand for a step without a return code;
// the digest shows such a step without an rc.
Json row(const char* command, std::string output, Json code = 0, const char* tool = "shell.exec") {
  return Json::object(
      {{"command", command}, {"output", std::move(output)}, {"returncode", std::move(code)}, {"tool", tool}});
}

TEST(TerminalHistory, MicrocompactionKeepsTheNewestReadsThatFit) {
  const Json history =
      Json::array({row("small", "s", 0, "fs.read"), row("cat big", repeat("b", 50)), row("a", "old", 0, "fs.read"),
                   row("ls", "listing"), row("a", repeat("n", 8), 0, "fs.read"), row("ls", "recent")});
  // The last step does not count against the limit of 10: the eight n's and the one s make 9 and
  // stay, while with the 6 bytes of "recent" the n's alone would already reach 14. The 50 b's
  // cannot fit, and "old" gives way to the later read of the same a.
  const Json compacted = microcompact_history(history, 1, 10);
  Strings outputs;
  for (const Json& entry : compacted.items()) outputs.push_back(entry["output"].str());
  const std::string cleared = "(output cleared by microcompact)";
  EXPECT_EQ(outputs, (Strings{"s", cleared, "(superseded by a later identical read)", cleared, "nnnnnnnn", "recent"}));
  // Run again with ample room, the placeholder left at index 1 must not be marked as kept content,
  // though it would fit by size.
  EXPECT_FALSE(microcompact_history(compacted, 1, 1000)[1].has("_kept"));
}

TEST(TerminalHistory, TheDigestGroupsRepeatsAndShowsFailures) {
  Json history = Json::array(
      {row("ls", "\n a\nb"), row("ls", "a"), row("cat x.txt", "No such file or directory\nx", 1), row("b", "bad", -1)});
  for (int i = 0; i < 3; ++i) history.push_back(row("true", "", nullptr));
  history.push_back(row("make", "Permission denied", 2));
  // Eight steps with nothing retained give an empty string, so a caller has to take that as no
  // digest.
  EXPECT_EQ(compress_terminal_history(history), "");
  // A kept row is shown in a section of its own and is not among the older steps. Those are
  // therefore numbered 1 to 4, while the recent ones go by their place among all nine rows, 6 to
  // 9.
  history.mutable_items().insert(history.mutable_items().begin(), row("k.py", "body").set("_kept", true));
  // The two ls steps share a line although their outputs differ, and the line shows the first
  // output line that is not blank. A code of -1 prints no rc but still counts as an error, which
  // with the cat makes 2; the failed make is among the recent steps and is not counted there.
  EXPECT_EQ(compress_terminal_history(history), R"([DIGEST — 4 older step(s) (errors:2)]
  files seen: x.txt
  [1-2] ✓ ls rc=0 (×2) → a
  [3] ✗ cat x.txt rc=1 → No such file or directory ⏎ x
  [4] ✗ b → bad

[RETAINED FILE CONTENT — already read this session; do NOT re-read these]
--- k.py ---
body

[RECENT — last 4 step(s)]
--- Step 6: true ---
(no output)
--- Step 7: true ---
(no output)
--- Step 8: true ---
(no output)
--- Step 9: make rc=2  [error:permission] ---
Permission denied)");
}

TEST(ChatHistory, TheRequestHistoryIsBounded) {
  foundation::set_runtime_config("history_max_messages", 2);
  // The blank reply takes one of the two places before it is dropped. Were it dropped first,
  // "first" and the tool result would both fit and there would be nothing to sum up.
  const Json chat = Json::parse(R"([{"role": "user", "content": "first"},
    {"role": "tool", "tool_name": "ls", "content": "a"}, {"role": "assistant", "content": " "}])");
  EXPECT_EQ(prepare_history_for_backend(chat.items()), Json::parse(R"([
    {"role": "assistant", "content": "[Earlier context: 1 user messages, started with 'first']"},
    {"role": "assistant", "content": "Tool result (ls): a"}])"));
}

TEST(ChatHistory, DirectCommandsAreThoseSinceTheAgentLastSpoke) {
  const Json chat = Json::parse(R"([
    {"role": "user", "input_kind": "shell", "content": "before"}, {"role": "assistant", "content": "hi"},
    {"role": "user", "input_kind": "shell", "content": "cd   src"}, {"role": "assistant", "message_kind": "turn_failed"},
    {"role": "user", "input_kind": "shell", "content": "make"}, {"role": "shell", "returncode": 2}, {"role": "user", "content": "why?"}])");
  // "before" lies ahead of the agent's "hi" and is left out, but a failed turn does not count as
  // speaking, so "cd src" stays. Its code is null because no shell message follows it, whereas
  // make takes the 2 from the one after it.
  EXPECT_EQ(pending_direct_commands(chat.items()).dump(),
            R"([{"command": "cd src", "returncode": null}, {"command": "make", "returncode": 2}])");
}

TEST(ChatHistory, TheViewsSeeNoDifferenceInAnOutlinedHead) {
  foundation::set_runtime_config("history_max_messages", 3);
  Json::Array whole;
  for (int i = 0; i < 12; ++i) {
    whole.push_back(Json::object({{"role", "user"}, {"content", fmt::format("ask {}", i)}}));
    whole.push_back(Json::object({{"role", "knowledge"}, {"content", fmt::format("fact {}", i)}}));
    whole.push_back(Json::object({{"role", "tool"}, {"tool_name", "ls"}, {"content", repeat("t", 500)}}));
    whole.push_back(Json::object({{"role", "shell"}, {"returncode", i}, {"content", repeat("s", 500)}}));
    whole.push_back(Json::object({{"role", "assistant"}, {"message_kind", "final"}, {"content", repeat("a", 500)}}));
  }
  const size_t window = full_history_window();
  Json::Array outlined = whole;
  // The sum on the left keeps the unsigned arithmetic from wrapping when the window is larger than
  // the history; nothing is outlined then.
  for (size_t at = 0; at + window < outlined.size(); ++at) outlined[at] = outline_message(outlined[at]);

  // Without this check, an outline that returned its message unchanged would pass all the
  // comparisons below.
  EXPECT_LT(Json(outlined).compact().size() * 2, Json(whole).compact().size());
  EXPECT_EQ(prepare_history_for_backend(outlined), prepare_history_for_backend(whole));
  EXPECT_EQ(pending_direct_commands(outlined), pending_direct_commands(whole));
  EXPECT_EQ(build_conversation_section(outlined), build_conversation_section(whole));
  EXPECT_EQ(build_memory_section("", outlined), build_memory_section("", whole));
}

TEST(ChatHistory, CountsKeptAsTheHistoryGrowsGiveWhatReadingItWholeGives) {
  foundation::set_runtime_config("history_max_messages", 3);
  const char* roles[] = {"assistant", "user", "knowledge", "tool", "assistant", "shell"};
  Json::Array history;
  HistoryCounts counts;
  for (int i = 0; i < 24; ++i) {
    history.push_back(Json::object({{"role", roles[i % 6]}, {"content", fmt::format("line {}", i)}}));
    // The counts now cover the whole history, so for the shorter view they are one message ahead
    // and must not include it. In the first round that view is empty.
    counts.update(history);
    // A view may leave the last message out.
    for (const ChatMessages view : {ChatMessages(history), ChatMessages(history).first(history.size() - 1)}) {
      EXPECT_EQ(prepare_history_for_backend(view, &counts), prepare_history_for_backend(view)) << i;
      EXPECT_EQ(build_memory_section("", view, &counts), build_memory_section("", view)) << i;
    }
  }
  EXPECT_TRUE(contains(prepare_history_for_backend(history, &counts).dump(), "4 user messages, started with 'line 1'"));
  // Another, shorter history is counted afresh.
  history.erase(history.begin(), history.begin() + 14);
  counts.update(history);
  EXPECT_EQ(prepare_history_for_backend(history, &counts), prepare_history_for_backend(history));
  EXPECT_EQ(build_memory_section("", history, &counts), build_memory_section("", history));
}

TEST_F(ContextTest, OnlyBoundedLastingKeysAreCarried) {
  state->merge(
      Json::parse(R"({"cwd": "/work", "lastReply": "bye", "_run_id": "r", "_max_write_lines": 5, "_thread_summary": "s",
                               "_session_id": "a/b", "_fork_lineage": [1, " x  y "]})"));
  for (int i = 0; i < 30; ++i) state->append("terminalHistory", row("ls", "out"));
  state->set_thread({Message::user("q")});

  const runtime::StatePtr carried = prepare_state_for_repl(*state);
  for (const char* key : {"cwd", "_run_id", "_max_write_lines", "_budget_model"})
    EXPECT_FALSE(carried->has(key)) << key;
  EXPECT_EQ(carried->text("lastReply"), "");
  EXPECT_EQ(carried->text("_task_cwd"), "/work");
  EXPECT_EQ(carried->text("_session_id"), "a-b");
  EXPECT_EQ(carried->text("_thread_summary"), "s");
  // The number in the lineage is dropped and the spaces of the text are collapsed, so one entry is
  // left of two.
  EXPECT_EQ(carried->get("_fork_lineage").strings(), Strings{"x y"});
  EXPECT_EQ(carried->get("terminalHistory").size(), 12u);
  EXPECT_EQ(carried->thread(), state->thread());
}

}  // namespace
}  // namespace qorvane::context
