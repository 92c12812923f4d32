#include <gmock/gmock.h>

#include "base/utf8.hpp"
#include "support/app_driver.hpp"
#include "support/sandbox.hpp"
#include "tui/console.hpp"
#include "workflow/draw/lane.hpp"
#include "workflow/draw/metro.hpp"
#include "workflow/review_graph.hpp"
#include "workflow/viewers/lane_viewer.hpp"
#include "workflow/zrn/grammar.hpp"
#include "workflow/zrt/grammar.hpp"

namespace qorvane::workflow::viewers {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

GraphViewer graph_viewer(std::string_view source, StatusMap status = {}) {
  const Json statements = zrn::parse(source);
  return GraphViewer("g.zrn", draw::build_view(draw::graph_from_statements(statements, status)), status, statements);
}

std::string inspected(test::AppDriver& screen) {
  const Strings picture = screen.picture();
  return picture.size() > 4 ? picture[4] : "";
}

TEST(GraphViewer, FollowsEdgesAndHighlightsTheSelectedBox) {
  GraphViewer viewer = graph_viewer(test::review_graph);
  test::AppDriver screen(viewer.app(), {120, 24});
  const Strings picture = screen.picture();
  EXPECT_EQ(picture[0], "  ZRN GRAPH  g.zrn  5 nodes · 5 edges · 1 loop · 1 manual");
  EXPECT_EQ(picture[2].substr(picture[2].rfind("│")), "│  ──────────────────────────────");
  EXPECT_THAT(picture, ::testing::Contains("  ↑↓/jk select · ←→/hl follow edge · PgUp/PgDn scroll · </> pan · q quit · "
                                           "? help · 5 nodes"));
  EXPECT_THAT(inspected(screen), HasSubstr("#plan#"));

  // Every row of the selected box takes the highlight, across the canvas.
  const auto style_at = [&](int x, int y) {
    return viewer.app().render({120, 24}).grid.row(y)[static_cast<size_t>(x)].style;
  };
  const tui::Style plan_row = style_at(2, 3);
  const tui::Style build_row = style_at(2, 7);
  EXPECT_NE(plan_row, build_row);

  const struct {
    std::string_view keys, selected;
  } moves[] = {
      {"l", "build"},                 // the one edge out
      {"l", "review"}, {"l", "fix"},  // of PASS to #ship# and FAIL to #fix#, the nearer in declaration order
      {"h", "review"},  // of the edges in, the nearer: #fix# and #build# are as near, the first declared wins
      {"h", "build"},  {"G", "ship"}, {"l", "ship"},  // nothing goes out of the last node: it stays
      {"k", "fix"},    {"g", "plan"}, {"h", "plan"},
  };
  for (const auto& move : moves) {
    screen.type(move.keys);
    EXPECT_EQ(viewer.selected(), move.selected) << move.keys;
  }
  EXPECT_EQ(style_at(2, 3), plan_row);

  // A click on any row of a box selects it; one on empty canvas changes nothing.
  screen.click(20, 19);
  EXPECT_EQ(viewer.selected(), "fix");
  EXPECT_THAT(inspected(screen), HasSubstr("#fix#"));
  EXPECT_EQ(style_at(2, 3), build_row);
  screen.click(5, 22);
  EXPECT_EQ(viewer.selected(), "fix");
}

// The inspector keeps its columns on any usual screen; the drawing pans beside it, following the selection,
// and on "<" and ">".
TEST(GraphViewer, TheInspectorKeepsItsWidthAndTheDrawingPans) {
  std::string branch = "(p.zrt)#p# ";
  for (int x = 1; x <= 5; ++x) branch += fmt::format("(x{0}.zrt)#x{0}# #p# -> {{ on: B{0} }} #x{0}# ", x);
  for (const int columns : {60, 80, 120}) {
    GraphViewer viewer = graph_viewer(branch);
    test::AppDriver screen(viewer.app(), {columns, 24});
    Strings picture = screen.picture();
    EXPECT_THAT(picture[1], HasSubstr("│  INSPECTOR")) << columns;
    // 38 columns after the drawing, its scrollbar and the border.
    EXPECT_EQ(char_count(picture[1].substr(0, picture[1].rfind("│  INSPECTOR"))), columns - 39) << columns;
    EXPECT_THAT(screen.text(), HasSubstr("○ #p#")) << columns;
    viewer.select("x3");
    picture = screen.picture();
    EXPECT_THAT(screen.text(), HasSubstr("○ #x3#")) << columns;
    EXPECT_THAT(inspected(screen), HasSubstr("#x3#")) << columns;
    if (columns < 120) {
      EXPECT_THAT(screen.text(), Not(HasSubstr("○ #p#"))) << columns;
      screen.type(std::string(20, '<'));
      EXPECT_THAT(screen.picture()[1], ::testing::StartsWith(std::string(14, ' ') + "┌───")) << columns;
      EXPECT_EQ(viewer.selected(), "x3");
    }
  }
  GraphViewer chain = graph_viewer("(a.zrt)#first#\n(b.zrt)#second#\n#first# -> #second#\n");
  test::AppDriver narrow(chain.app(), {60, 24});
  EXPECT_THAT(narrow.text(), HasSubstr("○ #first#"));
  EXPECT_THAT(narrow.text(), HasSubstr("INSPECTOR"));
  narrow.type(">>>>>>>>");
  EXPECT_THAT(narrow.text(), Not(HasSubstr("○ #first#")));
}

// Where the drawing goes on past a side of the screen, a mark says so on that row, in an edge's colour where an
// edge leaves; a row that is all in sight has none. The key row leaves out whole items, never part of one.
TEST(GraphViewer, MarksWhereTheDrawingGoesOnAndKeepsTheKeyRowWhole) {
  const std::string loop =
      "(start.zrt)#start#\n(plan.zrt)#plan#\n(review.zrt)#review#\n(ship.zrt)#ship#\n(fix.zrt)#fix#\n"
      "#start# -> #plan#\n#plan# -> #review#\n#review# -> { on: PASS } #ship#\n#review# -> { on: FAIL } #fix#\n"
      "#fix# -> { on: PASS, maxLoops: 3 } #plan#\n";
  const Strings keys = {
      "  ↑↓/jk select", " · ←→/hl follow edge", " · PgUp/PgDn scroll", " · </> pan", " · q quit", " · ? help",
      " · 5 nodes"};
  for (const int columns : {60, 80, 120}) {
    GraphViewer viewer = graph_viewer(loop);
    test::AppDriver screen(viewer.app(), {columns, 30});
    const int room = columns - 41;  // beside the scrollbar, the border and the inspector
    const auto cell = [&](int y, int x) {
      const std::u32string row = to_utf32(screen.picture()[static_cast<size_t>(y)]);
      return row.substr(static_cast<size_t>(x), 1);
    };
    const auto row_of = [&](std::string_view text) {
      const Strings picture = screen.picture();
      return static_cast<int>(std::ranges::find_if(picture, [&](const auto& row) { return contains(row, text); }) -
                              picture.begin());
    };
    if (columns < 120) {
      EXPECT_EQ(cell(row_of("○ #plan#"), room - 1), U"›") << columns;  // the loop's edge leaves here
    }
    if (columns >= 80) EXPECT_NE(cell(row_of("○ #ship#"), room - 1), U"›") << columns;  // nothing beyond it
    if (columns == 120) EXPECT_EQ(cell(row_of("○ #start#"), room - 1), U"›");           // the side box is cut
    screen.type(std::string(30, '>'));                                                  // as far as it goes
    if (columns < 120) EXPECT_EQ(cell(1, 0), U"‹") << columns;  // the drawing goes on to the left
    if (columns == 80) EXPECT_EQ(cell(row_of("○ #fix#"), 0), U"‹");
    if (columns >= 80) EXPECT_THAT(screen.text(), HasSubstr("○ #fix#")) << columns;

    std::string fitted;
    for (const std::string& key : keys) {
      if (cell_width(fitted + key) > columns) break;
      fitted += key;
    }
    EXPECT_EQ(trim_right(screen.picture().back()), fitted) << columns;
  }
}

TEST(GraphViewer, TabPreviewsStatusesAndHelpHoldsTheLetterKeys) {
  GraphViewer viewer = graph_viewer("(a.zrt)#a#\n");
  test::AppDriver screen(viewer.app(), {100, 12});
  screen.type("\t\t");
  EXPECT_THAT(screen.picture()[0], ::testing::EndsWith("  1/1 done"));
  EXPECT_EQ(viewer.status().at("a"), "done");
  screen.type("\t\t\t");
  EXPECT_EQ(viewer.status().at("a"), "pending");
  EXPECT_THAT(screen.picture()[0], ::testing::EndsWith("  0/1 done"));

  GraphViewer two = graph_viewer("(a.zrt)#a#\n(b.zrt)#b#\n");
  test::AppDriver help(two.app(), {100, 12});
  help.type("?");
  EXPECT_THAT(help.text(), HasSubstr("Tab cycle status · Esc close"));
  help.type("jl");
  EXPECT_EQ(two.selected(), "a");
  help.type("\x1b[B");
  EXPECT_EQ(two.selected(), "b");
  help.type("\x1b");
  EXPECT_THAT(help.text(), HasSubstr("q quit · ? help · 2 nodes"));
}

TEST(LaneViewer, DrawsLanesAndDivesIntoBodies) {
  const Json ast = zrt::parse("#lead# { -> plan it // #a# { -> x } #b# { -> y } // }");
  LaneViewer viewer("f.zrt", draw::build_lane_view({.steps = ast}), {}, ast);
  test::AppDriver screen(viewer.app(), {100, 12});
  EXPECT_THAT(
      screen.picture(),
      ElementsAre("  ZRT LANES  f.zrt  3 tasks · 3 agents · 1 parallel",
                  "┌ #lead# ────────────────────────┐                           │  INSPECTOR",
                  "│ ○ plan it                      │                           │  ──────────────────────────────",
                  "│ ┄ // parallel //               │                           │  STEP",
                  "│ ┌ #a# ───────┐  ┌ #b# ───────┐ │                           │  0  (agent)",
                  "│ │ ○ x        │  │ ○ y        │ │                           │  AGENT",
                  "│ └────────────┘  └────────────┘ │                           │  #lead#",
                  "└────────────────────────────────┘                           │  2 body step(s)",
                  "                                                             │  NEXT",
                  "                                                             │  0.0",
                  "                                                             │",
                  // The counts do not fit whole, so they are left out.
                  "  ↑↓/jk select · →/l next/dive · ←/h back · PgUp/PgDn scroll · </> pan · q quit · ? help"));
  for (std::string_view id : {"0.0", "0.1", "0.1.0"}) {
    screen.type("l");
    EXPECT_EQ(viewer.selected(), id);
  }
  EXPECT_THAT(screen.text(), HasSubstr("  PARENT\n"));
  EXPECT_THAT(screen.text(), HasSubstr("│  0.1\n"));
  screen.type("h");
  EXPECT_EQ(viewer.selected(), "0.1");
  screen.type("\t\t");
  EXPECT_THAT(screen.picture()[0], ::testing::EndsWith("  1/1 done"));
  EXPECT_EQ(parent_path("0.1.2"), "0.1");
  EXPECT_EQ(parent_path("3"), "");
}

TEST(Viewers, RefuseWhatTheyCannotShow) {
  test::put_file("empty.zrt", "@line [in(x: string)]\n");
  test::put_file("bad.zrt", "#a# {");
  test::put_file("main.zrn", "@include \"gone.zrn\"\n(a.zrt)#a#\n");
  const struct {
    std::function<bool()> open;
    std::string_view printed;
  } cases[] = {
      {[] { return open_lane_viewer("empty.zrt"); }, "zrt view: workflow has no steps"},
      {[] { return open_lane_viewer("bad.zrt"); }, "zrt view: parse error - "},
      {[] { return open_lane_viewer("nope.zrt"); }, "zrt view: cannot read 'nope.zrt': "},
      {[] { return open_viewer("main.zrn"); }, "zrn view: validation errors:\n"},
  };
  for (const auto& one : cases) {
    bool opened = true;
    const std::string printed = tui::console().capture([&] { opened = one.open(); });
    EXPECT_FALSE(opened);
    EXPECT_THAT(printed, HasSubstr(one.printed));
  }
}

}  // namespace
}  // namespace qorvane::workflow::viewers
