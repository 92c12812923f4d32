/*
 * Exercises compiling, running and inspecting workflow graphs through the result a caller gets
 * back: an ok flag, a message, diagnostics and an optional pretty text. Tests write small graph
 * files by relative name and pass that same name on, so message text and diagnostic places carry
 * the name as written. Two tests then look into the run store to show that a refused graph leaves
 * nothing there. Those checks, and the empty status list, need a test to start with no stored
 * runs.
 */
#include <gmock/gmock.h>

#include "base/utf8.hpp"
#include "support/sandbox.hpp"
#include "workflow/diagnostics/diagnostic.hpp"
#include "workflow/store/run_store.hpp"
#include "workflow/zrn/runner.hpp"

namespace qorvane::workflow::zrn {
namespace {

// None of the bound .zrt files is written here, yet the compile is expected to succeed, so a
// missing bound file must not turn into a compile error.
TEST(ZrnCompile, ListsTheGraphAndDrawsIt) {
  test::put_file("flow.zrn", R"((plan.zrt)#plan#
(build.zrt)#build# { retry: 2 }
(review.zrt)#review# [out(score)]
(fix.zrt)#fix# { tools: ["fs.read", 'fs.*'], timeout: "10m" }
!(ship.zrt)#ship#
#plan# -> #build#
#build# -> #review#
#review# -> { on: PASS } #ship#
#review# -> { on: FAIL } #fix#
#fix# -> { maxLoops: 3 } #review#
)");
  const ZrnResult result = compile_zrn_file("flow.zrn");
  ASSERT_TRUE(result.ok) << result.msg;
  EXPECT_THAT(result.msg, testing::StartsWith("ZRN compile OK: flow.zrn\nNodes: 5\nEdges: 5\n  (plan.zrt)#plan#\n"
                                              "  (build.zrt)#build# policy={'retry': 2}\n"));
  // Policy keys do not follow the source order: #fix# writes tools before timeout and is listed
  // with timeout first.
  EXPECT_THAT(result.msg,
              testing::HasSubstr("  (fix.zrt)#fix# policy={'timeout': '10m', 'tools': ['fs.read', 'fs.*']}\n"
                                 "  !(ship.zrt)#ship#\n  #plan# -> #build#\n"));
  EXPECT_THAT(result.msg,
              testing::HasSubstr("  #fix# -> { maxLoops: 3 } #review#\n\n5 nodes · 5 edges · 1 loop · 1 manual"));
  EXPECT_THAT(result.msg, testing::HasSubstr("│ ○ #review#"));
}

TEST(ZrnCompile, FailuresCarryDiagnostics) {
  test::put_file("a.zrn", "@include \"a.zrn\"\n");
  ZrnResult result = compile_zrn_file("a.zrn");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.msg, "ZRN include errors:\n@include cycle: a.zrn -> a.zrn.");
  EXPECT_EQ(result.diagnostics[0]["code"], Json("ZRN4002"));
  test::put_file("b.zrn", "(a.zrt)#a#\n#a# -> #b#\n");
  result = compile_zrn_file("b.zrn");
  EXPECT_THAT(result.msg, testing::StartsWith("ZRN validation errors:\nEdge to #b# references an undeclared node.\n"));
  EXPECT_THAT(result.pretty.value_or(""), testing::HasSubstr("ZRN3010"));
  EXPECT_THAT(compile_zrn_file("missing.zrn").msg, testing::StartsWith("zrn: cannot read 'missing.zrn': "));
}

// The clash is decided by the agent names declared inside the bound files, nested ones included,
// not by node ids or file names: y.zrt holds #x# inside #lead#, so it collides with x.zrt.
TEST(ZrnCompile, BranchesThatRunTogetherNeedDistinctAgentNames) {
  test::put_file("x.zrt", "#x# { -> work }");
  test::put_file("y.zrt", "#lead# { -> plan\n #x# { -> work } }");
  test::put_file("z.zrt", "#z# { -> work }");
  test::put_file("p.zrt", "#p# { -> plan }");
  test::put_file("j.zrt", "#j# { -> join }");
  struct Case {
    std::string graph;
    // File, line and column of the first diagnostic, counted from one: in g.zrn:3:8 the seven
    // characters of (x.zrt) put #x2# at column 8.
    std::string place;  ///< empty when it compiles
  };
  // The first entry has to stay first, because the checks after the loop reuse it by index.
  const std::vector<Case> cases = {
      // One file bound in three branches: the second is refused, and the third beside both.
      {"(p.zrt)#p#\n(x.zrt)#x1#\n(x.zrt)#x2#\n(x.zrt)#x3#\n(j.zrt)#j# { join: \"all\" }\n"
       "#p# => #x1#\n#p# => #x2#\n#p# => #x3#\n#x1# -> #j#\n#x2# -> #j#\n#x3# -> #j#\n",
       "g.zrn:3:8"},
      // Another file whose nested agent has the name, later in a branch.
      {"(p.zrt)#p#\n(x.zrt)#a#\n(z.zrt)#b#\n(y.zrt)#c#\n(j.zrt)#j# { join: \"all\" }\n"
       "#p# => #a#\n#p# => #b#\n#a# -> #j#\n#b# -> #c#\n#c# -> #j#\n",
       "g.zrn:4:8"},
      // Distinct names in the branches; one file run twice in a row.
      {"(p.zrt)#p#\n(x.zrt)#a#\n(z.zrt)#b#\n(j.zrt)#j# { join: \"all\" }\n"
       "#p# => #a#\n#p# => #b#\n#a# -> #j#\n#b# -> #j#\n",
       ""},
      {"(x.zrt)#first#\n(x.zrt)#again#\n#first# -> #again#\n", ""},
  };
  for (const Case& c : cases) {
    test::put_file("g.zrn", c.graph);
    const ZrnResult result = compile_zrn_file("g.zrn");
    if (c.place.empty()) {
      EXPECT_TRUE(result.ok) << c.graph << result.msg;
      continue;
    }
    ASSERT_FALSE(result.ok) << c.graph;
    EXPECT_THAT(result.msg, testing::StartsWith("ZRN validation errors:\n#"));
    ASSERT_FALSE(result.diagnostics.empty()) << result.msg;
    EXPECT_EQ(result.diagnostics[0]["code"].str(), "ZRN3101");
    EXPECT_THAT(render_for_model(result.diagnostics), testing::StartsWith(c.place + ": error: node '#")) << c.graph;
  }
  test::put_file("g.zrn", cases[0].graph);
  const ZrnResult refused = compile_zrn_file("g.zrn");
  // Three branches share one agent name, which gives three pairs: x2 with x1, x3 with x1 and x3
  // with x2.
  EXPECT_EQ(refused.diagnostics.size(), 3u);
  // The run refuses it alike, before any node runs.
  const ZrnResult run = run_zrn_file("g.zrn", {});
  EXPECT_EQ(run.msg, refused.msg);
  EXPECT_EQ(run.diagnostics, refused.diagnostics);
  EXPECT_TRUE(list_runs().empty());
  EXPECT_THAT(refused.diagnostics[0]["message"].str(),
              testing::StartsWith("node '#x2': runs beside #x1# (branches of the fan-out at #p#), and both bind files "
                                  "that declare agent #x#"));
}

TEST(ZrnCompile, ARunThatFailsBeforeItStartsCarriesTheCompileDiagnostics) {
  test::put_file("bad.zrn", "(a.zrt)#a#\n(b.zrt)#b#\n#a# -> #b#\n#a# -> #zz#\n");
  const ZrnResult result = run_zrn_file("bad.zrn", {});
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.msg, testing::StartsWith("ZRN validation errors:\n"));
  ASSERT_FALSE(result.diagnostics.empty());
  EXPECT_THAT(render_for_model(result.diagnostics), testing::HasSubstr("bad.zrn:4:8: error: "));
  EXPECT_THAT(render_for_model(result.diagnostics), testing::HasSubstr("[ZRN3010]"));
  EXPECT_THAT(result.pretty.value_or(""), testing::HasSubstr(" 4 | #a# -> #zz#"));
  // The last edge has no target, so this one fails in the parser, and its code still has to reach
  // the caller of the run.
  test::put_file("torn.zrn", "(a.zrt)#a# #a# -> ");
  EXPECT_EQ(run_zrn_file("torn.zrn", {}).diagnostics[0]["code"].str(), "ZRN2010");
  EXPECT_TRUE(list_runs().empty());
}

TEST(ZrnStored, StatusCancelAndGantt) {
  EXPECT_EQ(status().msg, "No workflow runs.");
  test::put_file("g.zrn", "(a.zrt)#a# (b.zrt)#b# #a# -> #b#");
  Json run = new_run("zrn", "g.zrn", Json::object());
  const std::string id = run["runId"].str();
  run.set("status", "paused");
  run.set("history", Json::array({"a"}));
  run.set("pendingInterrupt", Json::object({{"node", "b"}, {"message", "Manual node #b# requires human action."}}));
  run = emit(run, "node_started", Json::object({{"node", "a"}}));
  run = emit(run, "node_completed", Json::object({{"node", "a"}}));
  save_run(run);
  const std::string detail = status(id).msg;
  EXPECT_THAT(detail, testing::HasSubstr("Kind: zrn\nStatus: paused\nSource: g.zrn\nCurrent: -\nHistory: a\n"
                                         "Pending interrupt: {\"node\": \"b\", \"message\": \"Manual node #b# requires "
                                         "human action.\"}\nCheckpoints: 0\n\n✓a"));
  // The strip is checked in two pieces because the time printed after a depends on when the two
  // events were made.
  EXPECT_THAT(detail, testing::EndsWith(" ─ Ⅱb"));
  EXPECT_EQ(status().msg, fmt::format("{}  zrn  paused  g.zrn  current=-", id));
  EXPECT_THAT(gantt(id).msg, testing::StartsWith(fmt::format("Run: {}\nKind: zrn\nStatus: paused\nnode 0", id)));
  for (const int width : {60, 120}) {
    // Width is measured in terminal cells, as marks such as ✓ take several bytes in UTF-8 and a
    // byte count would be too large.
    for (const std::string& line : split_lines(gantt(id, width).msg)) EXPECT_LE(cell_width(line), width) << line;
  }
  EXPECT_EQ(cancel(id).msg, fmt::format("Cancelled {}.", id));
  EXPECT_EQ((*load_run(id))["status"], Json("cancelled"));
  EXPECT_EQ(cancel("zrn-nope").msg, "Run not found: zrn-nope");
  for (int i = 0; i < 24; ++i) new_run("zrt", "x.zrt", Json::object());
  // One cancelled run plus 24 new ones make 25, so the list is cut at 20 lines.
  EXPECT_EQ(split_lines(status().msg).size(), 20);
  EXPECT_TRUE(pid_alive(::getpid()));
  // POSIX kill takes pid 0 as the caller's own process group, so a bare probe would succeed; a pid
  // of 0 must still read as not alive.
  EXPECT_FALSE(pid_alive(0));
}

}  // namespace
}  // namespace qorvane::workflow::zrn
