#include <gmock/gmock.h>

#include "base/utf8.hpp"
#include "support/sandbox.hpp"
#include "workflow/store/run_store.hpp"
#include "workflow/zrn/runner.hpp"

namespace qorvane::workflow::zrn {
namespace {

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
  EXPECT_THAT(detail, testing::EndsWith(" ─ Ⅱb"));
  EXPECT_EQ(status().msg, fmt::format("{}  zrn  paused  g.zrn  current=-", id));
  EXPECT_THAT(gantt(id).msg, testing::StartsWith(fmt::format("Run: {}\nKind: zrn\nStatus: paused\nnode 0", id)));
  for (const int width : {60, 120}) {
    for (const std::string& line : split_lines(gantt(id, width).msg)) EXPECT_LE(cell_width(line), width) << line;
  }
  EXPECT_EQ(cancel(id).msg, fmt::format("Cancelled {}.", id));
  EXPECT_EQ((*load_run(id))["status"], Json("cancelled"));
  EXPECT_EQ(cancel("zrn-nope").msg, "Run not found: zrn-nope");
  for (int i = 0; i < 24; ++i) new_run("zrt", "x.zrt", Json::object());
  EXPECT_EQ(split_lines(status().msg).size(), 20);
  EXPECT_TRUE(pid_alive(::getpid()));
  EXPECT_FALSE(pid_alive(0));
}

}  // namespace
}  // namespace qorvane::workflow::zrn
