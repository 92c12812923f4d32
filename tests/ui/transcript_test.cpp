/*
 * Checks a tool call's way from result to screen. build_tool_event cuts and rounds the result into
 * a JSON event, tool_meta turns an event into the tail of its row, and TranscriptRenderer merges,
 * folds and fits a history of events to a console width, whose printed lines are compared exactly.
 * The fold limit is a global runtime setting, so a test that depends on it sets it before
 * rendering.
 */
#include "foundation/runtime_config.hpp"
#include "support/printed.hpp"
#include "ui/transcript_event.hpp"
#include "ui/transcript_renderer.hpp"

namespace qorvane::ui {
namespace {

using test::printed;
using testing::ElementsAre;

// The JSON text serves twice: as the record itself and as the source of the time and exit status.
// Without seconds in it, the tail shows no time.
Json event_of(std::string name, std::string summary, std::string_view result = R"({"ok": true})",
              std::string output = "") {
  const Json record = Json::parse(result);
  return build_tool_event({.name = std::move(name),
                           .summary = std::move(summary),
                           .output = std::move(output),
                           .elapsed = record["seconds"].as_double(),
                           .returncode = record["returncode"].to_int()},
                          record);
}

Strings replay(const std::vector<Json>& history, int width = 80) {
  return printed([&](tui::Console& console) { TranscriptRenderer(console).events(history); }, width);
}

TEST(TranscriptEvent, CarriesWhatItsRowNeedsAndNoMore) {
  // The cuts count characters, not bytes: 2500 three-byte characters become 2000. The line count
  // is 1 since the output has no newline, the zero count is left out of extra, and ok is false
  // because the record does not set it.
  const Json edit = build_tool_event({.name = "fs.edit", .output = repeat("好", 2500), .elapsed = 1.23456},
                                     Json::object({{"count", 0}, {"via", "x"}, {"diff", repeat("+", 5000)}}));
  EXPECT_EQ(edit, Json::object({{"role", "tool"},
                                {"content", repeat("好", 2000)},
                                {"tool_name", "fs.edit"},
                                {"display_name", "fs.edit"},
                                {"summary", ""},
                                {"call_id", ""},
                                {"ok", false},
                                {"returncode", nullptr},
                                {"elapsed", 1.235},
                                {"extra", Json::object({{"via", "x"}, {"lines", 1}})},
                                {"diff", repeat("+", 4000)}}));
  EXPECT_FALSE(event_of("shell.exec", "", R"({"diff": "+a"})").has("diff"));
}

TEST(TranscriptEvent, ConvertsToolCallsThatWereSavedAsProse) {
  const auto knowledge = [](const char* text) { return Json::object({{"role", "knowledge"}, {"content", text}}); };
  // The first closing parenthesis followed by an arrow ends the call, so a(1).txt keeps its own
  // and the second arrow stays in the content. The tool name repeated inside the parentheses is
  // dropped from the summary.
  const Json event = *normalize_event(knowledge("[call_7] fs.read(fs.read a(1).txt) → hello\n(x) → y "));
  EXPECT_EQ(event["summary"].str(), "a(1).txt");
  EXPECT_EQ(event["content"].str(), "hello\n(x) → y");
  // Without an arrow there is no result to split off, so the message comes back unchanged.
  EXPECT_EQ(normalize_event(knowledge("[call_7] fs.read(a)")), knowledge("[call_7] fs.read(a)"));
  EXPECT_FALSE(normalize_event("text"));
}

TEST(Transcript, StatusTails) {
  // The second output has 39 × 100 + 3 = 3903 characters, more than an event keeps, yet 40 lines
  // are reported: they are counted before the cut. Half a second is not shown, 2 and 12.34 seconds
  // are. A failure without an error text takes its reason from the output, past the exit marker.
  const std::vector<std::pair<Json, std::string>> cases = {
      {event_of("shell.exec", "", R"({"ok": true, "returncode": 0, "seconds": 0.5})", "a\nb\nc"), "3L · exit 0"},
      {event_of("shell.exec", "", R"({"ok": true, "returncode": 0})", repeat(repeat("x", 99) + "\n", 39) + "end"),
       "40L · exit 0"},
      {event_of("shell.exec", "", R"({"returncode": 2, "error": "boom", "seconds": 12.34})"),
       "exit 2 · boom · /why · 12.3s"},
      {event_of("shell.exec", "", R"({"returncode": 2})", "[command exit 2]\nls: no such file"),
       "exit 2 · ls: no such file · /why"},
      {event_of("terminal.send", ""), "sent"},
      {event_of("terminal.exec", ""), "started · running"},
      {event_of("terminal.read", "", R"({"ok": true, "completed": true})"), "completed · exit unknown"},
      {event_of("terminal.wait", "", R"({"ok": true, "status": "timed_out"})"), "timed out"},
      {event_of("fs.grep", "", R"({"ok": true, "matches": 1})"), "1 match"},
      {event_of("web.search", "", R"({"ok": true, "result": {"results": [1, 2, 3]}})"), "3 results"},
      {event_of("fs.read", "", "{}", " no\n file "), "no file · /why"},
      {event_of("fs.write", "", R"({"ok": true, "seconds": 2})"), "2.0s"},
  };
  for (const auto& [event, tail] : cases) EXPECT_EQ(tool_meta(event), tail);
}

TEST(Transcript, ConsecutiveReadsOfOneKindShareARow) {
  // task.list draws no row and does not break the run of reads. The two router files keep their
  // directory to tell them apart; notes needs none.
  std::vector<Json> history = {event_of("fs.read", "a/router"), event_of("task.list", ""),
                               event_of("fs.read", "b/router"), event_of("fs.read", "c/notes")};
  // Five searches give 4 results because "foo in a" comes twice; three places are named and the
  // fourth becomes +1.
  for (const char* summary : {"foo in a", "bar in b", "baz in c", "qux in d", "foo in a"}) {
    history.push_back(event_of("fs.grep", summary));
  }
  // A failed search gets a row of its own, and its brackets are printed as they are, not taken as
  // markup.
  history.push_back(event_of("fs.grep", "[bold] in e", R"({"error": "bad [/] pattern"})"));
  history.push_back(event_of("fs.ls", "src"));
  history.push_back(event_of("fs.grep", "needle in "));
  EXPECT_THAT(replay(history), ElementsAre("  ● Read  3 sources · a/router · b/router · notes",
                                           "  ● Search \"foo\"  4 results · a · b · c · +1",
                                           "  ● fs.grep  [bold] in e  bad [/] pattern · /why",  //
                                           "  ● List  1 location · src",                        //
                                           "  ● Search \"needle\"  1 result"));
}

TEST(Transcript, ANarrowRowKeepsThePointerAtTheEndOfItsTail) {
  const Json failed =
      event_of("shell.exec", "make -j8 all install", R"({"returncode": 2, "error": "no rule for target"})");
  // Command and reason are both shortened, to 49 of the 50 cells, so that /why survives.
  EXPECT_THAT(replay({failed}, 50), ElementsAre("  ● shell.exec  make -j8 all in…  exit 2 … · /why"));
  Json slow = event_of("shell.exec", "sleep 9", R"({"returncode": -1, "error": "Blocked: the user said no"})");
  slow.set("elapsed", 5.5);
  EXPECT_THAT(replay({slow}, 60), ElementsAre("  ● shell.exec  sleep 9  Blocked: the user s… · /why · 5.5s"))
      << "a command that never ran has no exit status";
}

TEST(Transcript, ReplaysEveryKindOfMessage) {
  foundation::set_runtime_config("tool_output_fold", 4);
  std::vector<Json> history = Json::parse(R"([
    {"role": "knowledge", "content": "earlier\n  work"},
    {"role": "user", "content": "ls", "input_kind": "shell"}, {"role": "shell", "content": "a\nb", "returncode": 1},
    {"role": "user", "content": "cd", "input_kind": "shell"}, {"role": "user", "content": "[red]go"},
    {"role": "assistant", "content": ""}])")
                                  .items();
  history.push_back(event_of("think", "", R"({"ok": true, "thought": "so\n\nthen", "question": "why", "count": 2})"));
  history.push_back(event_of("shell.exec", "seq 6", R"({"ok": true, "returncode": 0})", "1\n2\n3\n4\n5\n6"));
  history.push_back(event_of("task.complete", ""));
  // ls takes in the shell message that follows it, whose a, newline and b make 3B; cd has no
  // result and stays a plain prompt line. Six output lines against a limit of 4 leave two at each
  // end and 2 folded.
  EXPECT_THAT(replay(history, 50),
              ElementsAre("  › context · earlier work", "▌ ls  EXIT 1  2L 3B · /debug", "  a", "  b", "", "│ ! cd", "",
                          "│ › [red]go", "(empty)", "◐ so", "  then", "  ? why · 2 place(s) in the session record",
                          "  ● shell.exec  seq 6  6L · exit 0", "    1", "    2", "    … 2 more lines", "    5",
                          "    6", repeat("─", 50)));
}

TEST(Transcript, APreviewOfAnOutputKeptInPartSaysHowLongTheOutputWas) {
  foundation::set_runtime_config("tool_output_fold", 2);
  const std::string line = repeat("x", 60);
  const Json run = event_of("shell.exec", "make", R"({"ok": true, "returncode": 0})", repeat(line + "\n", 40));
  // 40 newlines make 41 lines. Of the 2440 characters 2000 are kept, 32 whole lines and a piece
  // that is not shown, so two lines are printed and 30 folded.
  EXPECT_THAT(replay({run}), ElementsAre("  ● shell.exec  make  41L · exit 0", "    " + line, "    … 30 more lines",
                                         "    " + line, "    … shown: the start and a later part of 41 lines"));

  // The model read the printed lines with their middle cut out; the row counts what the command printed.
  Strings printed_lines;
  for (int number = 1; number <= 500; ++number) printed_lines.push_back(std::to_string(number));
  const Json result = Json::object({{"ok", true}, {"result", join(printed_lines, "\n")}});
  const Json seq = build_tool_event(
      {.name = "shell.exec", .summary = "seq 500", .output = "1\n2\n[cut]\n500", .returncode = 0}, result);
  foundation::set_runtime_config("tool_output_fold", 30);
  EXPECT_THAT(replay({seq}), ElementsAre("  ● shell.exec  seq 500  500L · exit 0", "    1", "    2", "    [cut]",
                                         "    500", "    … shown: a part of 500 lines"));
}

TEST(Transcript, ALongThoughtWrapsAndKeepsEveryWord) {
  const Json thought = event_of("think", "", R"({"ok": true, "thought": "look at the services first\nthen sum up"})");
  // With "services" the first line would take 22 cells, so it breaks before that word; later lines
  // are indented under the text.
  EXPECT_THAT(replay({thought}, 20), ElementsAre("◐ look at the", "  services first", "  then sum up"));
}

constexpr std::string_view two_file_diff =
    "--- a/one\n+++ b/one\n@@ -10,2 +12,2 @@\n same\n--- comment\n+++ counter\n"
    "--- a/two\n+++ b/two\n@@ -1 +1 @@\n-old\n\\ No newline at end of file\n+new\n";

TEST(Diffs, ChangedLinesThatLookLikeHeadersAreShownAndCounted) {
  EXPECT_THAT(printed([](tui::Console& console) { emit_simple_diff(console, two_file_diff); }),
              ElementsAre("  ▍ +2 −2", "    11 ┃--- comment", "    13 ┃+++ counter", "     1 ┃-old", "     1 ┃+new"));
}

TEST(OutputBlocks, HeadersSayHowItWent) {
  // Zero prints nothing, but 0.0004 still prints 0ms; 3725 is 3600 + 2 × 60 + 5.
  const std::vector<std::pair<double, std::string>> times = {
      {0, ""}, {0.0004, "0ms"}, {2.54, "2.5s"}, {75.3, "1m15s"}, {3725, "1h2m5s"}};
  for (const auto& [seconds, text] : times) EXPECT_EQ(fmt_elapsed(seconds), text);

  EXPECT_THAT(printed([](tui::Console& console) {
                display_command_output({.command = "echo [bold]", .depth = 1, .elapsed = 0.25}, console);
              }),
              ElementsAre("  ▌ echo [bold]  OK · 250ms  no output"));
}

}  // namespace
}  // namespace qorvane::ui
