/*
 * Compares drawings of graphs, runs and step trees with exact text, blanks included, so a change
 * of padding or mark shows up as a failure. Graph source is parsed into statements, turned into a
 * GraphInput and then either rendered to plain text or built into a GraphView, whose canvas also
 * answers hit tests and gives styled runs. Run charts start from a run's Json instead and work out
 * states and times from its events, history, checkpoints and pending interrupt. Lane views take
 * parsed steps with a status map keyed by dotted step ids.
 */
#include <gmock/gmock.h>

#include "workflow/draw/lane.hpp"
#include "workflow/draw/metro.hpp"
#include "workflow/draw/run_chart.hpp"
#include "workflow/review_graph.hpp"
#include "workflow/zrn/grammar.hpp"
#include "workflow/zrt/grammar.hpp"

namespace qorvane::workflow::draw {
namespace {

GraphInput graph_of(std::string_view source, std::map<std::string, std::string> status = {}) {
  return graph_from_statements(zrn::parse(source), std::move(status));
}

TEST(MetroMap, DrawsTheReviewLoop) {
  const GraphInput graph = graph_of(test::review_graph, {{"plan", "done"}, {"build", "done"}, {"review", "running"}});
  // The added newlines let the expected drawing start and end on lines of its own. Forward edges
  // of the main line run down between boxes, the PASS edge takes a track between the columns, and
  // the loop back to #review# climbs the left margin.
  EXPECT_EQ("\n" + render_plain(graph) + "\n", R"(
5 nodes · 5 edges · 1 loop · 1 manual

              ┌────────────────────────┐            ┌────────────────────────┐
              │ ✓ #plan#               │         ║─▶│ ○ #ship# ⏸             │
              │plan.zrt                │         ║  │ship.zrt                │
              └────────────────────────┘         ║  └────────────────────────┘
                           ▼                     ║
              ┌────────────────────────┐         ║
              │ ✓ #build#              │         ║
              │build.zrt retry×2       │         ║
              └────────────────────────┘         ║
                           ▼                     ║
              ┌────────────────────────┐         ║
 ┌───────────▶│ ◐ #review#             │PASS─────┘
 ║            │review.zrt              │
 ║            └────────────────────────┘
 ║                         ▼ FAIL
 ║            ┌────────────────────────┐
 └↺×3─────────│ ○ #fix#                │
              │fix.zrt                 │
              └────────────────────────┘
)");
  const GraphView view = build_view(graph);
  EXPECT_THAT(view.mainline, testing::ElementsAre("plan", "build", "review", "fix"));
  // The left column starts at 14, boxes are 26 cells wide and the gap is 12, so the right column
  // starts at 52 and ends at 78; the canvas has one cell more.
  EXPECT_EQ(view.canvas.width(), 79);
  // Arguments are row, then column. A box with the arrow row below it takes five rows, so #fix#
  // covers rows 15 to 18 and row 16 is its title; column 5 is in the loop's margin and belongs to
  // no node.
  EXPECT_EQ(view.canvas.hit_at(16, 20), "fix");
  EXPECT_EQ(view.canvas.hit_at(16, 5), std::nullopt);
  EXPECT_EQ(view.node_rows.at("ship"), 1);
  const auto rows = view.canvas.styled_rows();
  EXPECT_EQ(rows[1].back().second, "");
  EXPECT_THAT(rows[1], testing::Contains(std::pair<std::string, std::string>("┌", "class:border.manual")).Times(0));
  EXPECT_THAT(rows[0], testing::Contains(
                           std::pair<std::string, std::string>("┌────────────────────────┐", "class:border.manual")));
}

TEST(MetroMap, SmallCases) {
  EXPECT_EQ(render_plain(graph_of("")), "0 nodes\n\n  empty graph");
  EXPECT_EQ(build_view(graph_of("")).counts, "0 nodes");
  EXPECT_EQ(
      render_plain(graph_of("(a.zrt)#a#"), "Flow"),
      "Flow\n────────\n1 node\n\n              ┌────────────────────────┐\n              │ ○ #a#                  "
      "│\n              │a.zrt                   │\n              └────────────────────────┘");
  // Two nodes without edges: the first is the main line, the other sits at the top of the right column.
  const GraphView two = build_view(graph_of("(a.zrt)#a# (b.zrt)#b#"));
  EXPECT_THAT(two.mainline, testing::ElementsAre("a"));
  EXPECT_EQ(two.node_rects.at("b").top, 0);
  EXPECT_EQ(two.node_rects.at("b").left, 52);
  // A self-loop with a label ends just left of the box.
  const GraphView self = build_view(graph_of("(a.zrt)#a# #a# -> { on: RETRY, maxLoops: 2 } #a#"));
  // Strings count bytes here, so the prefix length comes from the expected text itself. The label
  // is 14 cells wide and fills the margin up to the box.
  EXPECT_EQ(self.canvas.lines()[1].substr(0, std::string(" ↺ RETRY · ↺×2").size()), " ↺ RETRY · ↺×2");
  // Two edges from one box to different boxes: each leaves on a row of its own and has a track of its
  // own, so neither seems to reach the other's target; an arrow keeps the middle row.
  const std::string fan =
      "(p.zrt)#p# (x.zrt)#x# (y.zrt)#y# (z.zrt)#z# #p# -> { on: A } #x# #x# -> #z# "
      "#p# -> { on: B } #y# #p# -> { on: C } #z#";
  const Strings lines = build_view(graph_of(fan)).canvas.lines();
  EXPECT_THAT(lines[1], testing::HasSubstr("│         ║───▶│ ○ #y#"));
  EXPECT_THAT(lines[2], testing::HasSubstr("│B────────┘    │"));
  EXPECT_THAT(lines[3], testing::HasSubstr("┘C──────────┐  └"));
  EXPECT_THAT(lines[11], testing::HasSubstr("│◀──────────║"));
  // A long connector label is cut at the canvas edge.
  const std::string longer = std::string(60, 'x');
  const Strings cut = build_view(graph_of("(a.zrt)#a# (b.zrt)#b# #a# -> { on: " + longer + " } #b#")).canvas.lines();
  // The arrow stands in column 27, the middle of the box (14 + 13), and the label starts at 29; 48
  // letters and the ellipsis end the row at 78 cells.
  EXPECT_EQ(cut[4], std::string(27, ' ') + "▼ " + std::string(48, 'x') + "…");
}

// An edge out of the right column goes to the tracks between the columns, never along its row through
// the main-line box beside it.
TEST(MetroMap, EdgesOutOfTheRightColumnReachTheirOwnTargets) {
  const GraphInput graph = graph_of(
      "(start.zrt)#start# (plan.zrt)#plan# (review.zrt)#review# (ship.zrt)#ship# (fix.zrt)#fix# "
      "#start# -> #plan# #plan# -> #review# #review# -> { on: PASS } #ship# #review# -> { on: FAIL } #fix# "
      "#fix# -> { on: PASS, maxLoops: 3 } #plan#");
  // #fix# is entered on its title row and left on the row below. Its edge goes down a second track
  // and crosses the FAIL track at ╫ to reach #plan#. The gap between the columns grows from 12 to
  // 23 cells so that the label with condition and loop bound fits.
  EXPECT_EQ("\n" + render_plain(graph) + "\n", R"(
5 nodes · 5 edges · 1 loop

              ┌────────────────────────┐                       ┌────────────────────────┐
              │ ○ #start#              │         ║────────────▶│ ○ #fix#                │
              │start.zrt               │         ║ ┌─PASS · ↺×3│fix.zrt                 │
              └────────────────────────┘         ║ ║           └────────────────────────┘
                           ▼                     ║ ║
              ┌────────────────────────┐         ║ ║
              │ ○ #plan#               │◀────────╫─║
              │plan.zrt                │         ║
              └────────────────────────┘         ║
                           ▼                     ║
              ┌────────────────────────┐         ║
              │ ○ #review#             │FAIL─────┘
              │review.zrt              │
              └────────────────────────┘
                           ▼ PASS
              ┌────────────────────────┐
              │ ○ #ship#               │
              │ship.zrt                │
              └────────────────────────┘
)");
}

TEST(MetroMap, HundredsOfNodesStayLinear) {
  std::string source;
  for (int i = 0; i < 300; ++i) source += fmt::format("(n{}.zrt)#n{}# ", i, i);
  for (int i = 0; i + 1 < 300; ++i) source += fmt::format("#n{}# -> #n{}# ", i, i + 1);
  const GraphView view = build_view(graph_of(source));
  EXPECT_EQ(view.mainline.size(), 300);
  // Five rows a node: four for the box and one for the connector, counted for the last node too.
  EXPECT_EQ(view.canvas.height(), 300 * 5);
}

Json sample_run() {
  const auto event = [](std::string type, std::string node, double at) {
    return Json::object({{"type", type}, {"payload", Json::object({{"node", node}})}, {"createdAt", at}});
  };
  // The closing event has no node but sets the end of the run: 1130 - 1000 gives the 130 s axis,
  // and #review#, still open, is measured up to it as 34 s. That keeps the results free of the
  // clock.
  return Json::object(
      {{"status", "running"},
       {"events",
        Json::array({event("node_started", "plan", 1000.0), event("node_completed", "plan", 1012.5),
                     event("node_started", "build", 1013.0), event("node_completed", "build", 1095.0),
                     event("node_started", "review", 1096.0), Json::object({{"type", "x"}, {"createdAt", 1130.0}})})}});
}

TEST(RunCharts, MiniStripAndGantt) {
  const Json run = sample_run();
  const Strings order{"plan", "build", "review", "fix", "ship"};
  EXPECT_EQ(mini_from_run(run, order, 80), "✓plan 12s ─ ✓build 1m22s ─ ◐review 34s ─ ○fix ─ ○ship");
  // The strip shrinks in steps. With times it needs 53 cells, so at 40 the times go; at 30 the
  // finished nodes at the front fold into a count and the running one gets its time back; at 20
  // the tail is cut with an ellipsis.
  EXPECT_EQ(mini_from_run(run, order, 40), "✓plan ─ ✓build ─ ◐review ─ ○fix ─ ○ship");
  EXPECT_EQ(mini_from_run(run, order, 30), "…+2 ◐review 34s ─ ○fix ─ ○ship");
  EXPECT_EQ(mini_from_run(run, order, 20), "◐review ─ ○fix ─ ○s…");
  // Bars are placed by time over the 130 s: #build# starts at 13 s, a tenth of the way along.
  // Equals signs mark finished work, the shaded cells the running node.
  EXPECT_EQ("\n" + gantt_from_run(run, order, 60) + "\n", R"(
node     0                                                 2m10s
✓plan    =====·············································· 12s
✓build   ·····================================·············· 1m22s
◐review  ····································▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓ 34s
○fix     ···················································
○ship    ···················································
)");
  Json paused = run;
  // The pending interrupt outranks the status here, which still says running.
  paused.set("pendingInterrupt", Json::object({{"node", "review"}}));
  EXPECT_EQ(mini_from_run(paused, order, 80), "✓plan 12s ─ ✓build 1m22s ─ Ⅱreview 34s ─ ○fix ─ ○ship");
  EXPECT_THAT(gantt_from_run(paused, order, 60), testing::HasSubstr("·░ 0.0s"));
}

TEST(RunCharts, EdgeCases) {
  const Json same = Json::object({{"events", Json::array({Json::object({{"type", "step_started"},
                                                                        {"payload", Json::object({{"stepId", "0"}})},
                                                                        {"createdAt", 5.0}})})}});
  // Start and end fall on one instant, yet the axis reads 1.0s: an empty span is widened so that
  // positions can be scaled by it.
  EXPECT_EQ(split_lines(gantt_from_run(same, {}, 30))[0], "node 0                        1.0s");
  // With no events the states come from the other fields: history gives b as done, and the failed
  // status lands on the current node. Without times the chart is a plain list.
  const Json bare = Json::object({{"status", "failed"}, {"currentNode", "a"}, {"history", Json::array({"b"})}});
  EXPECT_EQ(mini_from_run(bare), "✓b ─ ✗a");
  EXPECT_EQ(gantt_from_run(bare), "✓ b\n✗ a");
  const Json looped = Json::object(
      {{"events",
        Json::array({
            Json::object({{"type", "node_started"}, {"payload", Json::object({{"node", "a"}})}, {"createdAt", 0.0}}),
            Json::object({{"type", "node_completed"}, {"payload", Json::object({{"node", "a"}})}, {"createdAt", 2.0}}),
            Json::object({{"type", "node_started"}, {"payload", Json::object({{"node", "a"}})}, {"createdAt", 3.0}}),
            Json::object({{"type", "node_completed"}, {"payload", Json::object({{"node", "a"}})}, {"createdAt", 7.5}}),
        })}});
  // Two visits count as one stretch from the first start to the last end, the gap between them
  // included: 7.5 - 0, not 2 + 4.5.
  EXPECT_EQ(status_from_run(looped).duration.at("a"), 7.5);
  // The unit is chosen before rounding, so 9.96 keeps its decimal and gives 10.0s, and 59.6 gives
  // 60s rather than a minute. The half in 12.5 goes down.
  const std::pair<double, std::string_view> durations[] = {{3.24, "3.2s"}, {9.96, "10.0s"}, {12.5, "12s"},
                                                           {59.6, "60s"},  {82, "1m22s"},   {7500, "2h05m"}};
  for (const auto& [seconds, text] : durations) EXPECT_EQ(duration_text(seconds), text);
  EXPECT_THAT(node_order_from_source("(a.zrt)#a# !(b.zrt) #b# #c# -> #a# #a# -> { on: X } #d#"),
              testing::ElementsAre("a", "b", "c"));
}

}  // namespace
}  // namespace qorvane::workflow::draw

namespace qorvane::workflow::draw {
namespace {

// A manual node gets no event of its own when it is resumed: the run's history and the resume's
// checkpoint show it finished, so a completed run draws no gate as still running.
TEST(RunCharts, APassedGateIsDrawnFinished) {
  const auto event = [](std::string type, double at) {
    return Json::object({{"type", type}, {"payload", Json::object({{"node", "gate"}})}, {"createdAt", at}});
  };
  Json run = Json::object(
      {{"status", "completed"},
       {"history", Json::array({"gate", "after"})},
       {"events",
        Json::array(
            {event("node_started", 100.0), event("workflow_paused", 100.5),
             Json::object(
                 {{"type", "node_started"}, {"payload", Json::object({{"node", "after"}})}, {"createdAt", 130.0}}),
             Json::object(
                 {{"type", "node_completed"}, {"payload", Json::object({{"node", "after"}})}, {"createdAt", 140.0}})})},
       {"checkpoints",
        Json::array({Json::object(
            {{"label", "interrupt_resumed"}, {"createdAt", 125.0}, {"payload", Json::object({{"node", "gate"}})}})})}});
  // The gate runs from 100 to the resume checkpoint at 125, and 25 of 40 s fill five eighths of
  // its bar.
  EXPECT_EQ(mini_from_run(run), "✓gate 25s ─ ✓after 10s");
  EXPECT_EQ(gantt_from_run(run, {}, 40),
            "node    0                              40s\n"
            "✓gate   ====================············ 25s\n"
            "✓after  ·······················========= 10s");
  // Without the checkpoint the next event closes it; still waiting, it stays paused.
  run.set("checkpoints", Json::array());
  EXPECT_EQ(mini_from_run(run), "✓gate 30s ─ ✓after 10s");
  run.set("status", "paused");
  // History is emptied along with the change of status, since a gate listed there counts as
  // passed.
  run.set("history", Json::array());
  run.set("pendingInterrupt", Json::object({{"node", "gate"}}));
  EXPECT_THAT(mini_from_run(run), testing::StartsWith("Ⅱgate"));
}

TEST(LaneView, DrawsAgentsTasksAndParallelBlocks) {
  // Ids are child positions joined by dots and @line takes no number: the first task is 0, the
  // agent 1, its tasks 1.0 and 1.1, the parallel block 2.
  const TreeInput tree{
      .steps = zrt::parse("@line [in(topic), out(report)]\nCollect the requirements\n"
                          "(arch.md)#architect# [in(prompt), out(contract)] { -> Read $self.prompt "
                          "-> Write the contract }\n// #fe@m1# { -> Build UI } #be# { -> Build API } //"),
      .status = {{"0", "done"}, {"1", "running"}, {"1.0", "done"}}};
  EXPECT_EQ("\n" + render_lane_plain(tree) + "\n", R"(
5 tasks · 3 agents · 1 parallel

@line [in(topic), out(report)]

✓ Collect the requirements

┌ #architect# ────────────────────────────┐
│ arch.md · [in(prompt), out(contract)]   │
│ ✓ Read $self.prompt                     │
│ ○ Write the contract                    │
└─────────────────────────────────────────┘

┄ // parallel //
┌ #fe#@m1 ───┐  ┌ #be# ───────┐
│ ○ Build UI │  │ ○ Build API │
└────────────┘  └─────────────┘
)");
  const GraphView view = build_lane_view(tree);
  EXPECT_THAT(view.node_order, testing::ElementsAre("0", "1", "1.0", "1.1", "2", "2.0", "2.0.0", "2.1", "2.1.0"));
  // Row 4 is the agent's top border and stands for the agent, row 5 shows its file and gives no
  // node, and row 6 is its first task.
  EXPECT_EQ(view.canvas.hit_at(4, 3), "1");
  EXPECT_EQ(view.canvas.hit_at(5, 3), std::nullopt);
  EXPECT_EQ(view.canvas.hit_at(6, 3), "1.0");
  EXPECT_EQ(view.out_edges.at("2").size(), 2);
  EXPECT_EQ(view.out_edges.at("0")[0]["to"], Json("1"));
}

TEST(LaneView, EmptyAndBareCases) {
  EXPECT_EQ(render_lane_plain({.steps = zrt::parse("@line [in(x)]")}), "0 steps\n\n  empty workflow");
  EXPECT_EQ(render_lane_plain({.steps = zrt::parse("#a# { }")}),
            "0 tasks · 1 agents\n\n┌ #a# ───────┐\n│            │\n└────────────┘");
  // A block without branches still gets its heading line.
  const GraphView empty_block =
      build_lane_view({.steps = Json::array({Json::object({{"type", "parallel"}, {"body", Json::array()}})})});
  EXPECT_EQ(empty_block.canvas.lines()[0], "┄ // parallel //");
}

}  // namespace
}  // namespace qorvane::workflow::draw
