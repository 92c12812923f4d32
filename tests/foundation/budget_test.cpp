/*
 * Checks how prompt text is held to a token budget, usually counting one token per character so
 * that sizes can be worked out by hand. One small tree of nodes serves several cases: its shares
 * divide a total, its names decide which elements are blocks, and its shrink modes decide how a
 * block gives way. The calls to fit() bring these steps together on a whole text.
 */
#include "base/utf8.hpp"
#include "foundation/budget_fit.hpp"
#include "foundation/runtime_config.hpp"

namespace qorvane::foundation::budget {
namespace {

Tokens chars(std::string_view text) { return static_cast<Tokens>(char_count(text)); }

Node sample_tree() {
  return {.path = "top",
          .children = {{.name = "a",
                        .path = "top.a",
                        .share = 0.5,
                        .children = {{.name = "slot", .path = "top.a.slot", .share = 1}}},
                       {.name = "b", .share = 0.25, .min_tokens = 10},
                       {.name = "hint", .path = "top.hint", .share = 0.25, .shrink = Shrink::drop},
                       {.name = "fixed", .shrink = Shrink::none}}};
}

TEST(BudgetTree, TheOutputReserveIsHeldToTheCeilingAndTheWindow) {
  const Trees trees = load();
  EXPECT_EQ(split_window(trees, 128'000, 1'000).output, 1'000);
  EXPECT_EQ(split_window(trees, 0).output, 0);
}

TEST(BudgetTree, FollowsTheSettings) {
  const auto before = budget_trees();
  set_runtime_config("detail", true);
  EXPECT_EQ(budget_trees(), before);
  set_runtime_config("budget.system.shrink", "tail");
  set_runtime_config("budget.thread.compact_target", 0.4);
  EXPECT_EQ(budget_trees()->at("system").shrink, Shrink::tail);
  EXPECT_EQ(budget_trees()->at("system.skills").shrink, Shrink::truncate);
  EXPECT_EQ(budget_trees()->at("thread").params.at("compact_target"), 0.4);
}

TEST(BudgetFit, ABlockIsReleasedOnlyBelowTheBand) {
  Json marks;
  // marks carries the state from one size to the next, so the order matters: 101 passes the limit
  // of 100 and triggers, 95 stays triggered inside the band, 90 (0.9 × 100) releases, and 95 then
  // no longer triggers.
  for (const auto [size, over] : {std::pair{95, false}, {101, true}, {95, true}, {90, false}, {95, false}}) {
    EXPECT_EQ(triggered(marks, "a", size, 100, 0.9), over) << size;
  }
}

TEST(BudgetFit, SurplusGoesToThoseStillOverAndFloorsHold) {
  const Sizes naturals{{"a", 500}, {"b", 500}, {"hint", 10}, {"fixed", 40}, {"unknown", 50}};
  // fixed and unknown keep their 40 and 50 and hint needs just 10, which leaves 300 of the 400 for
  // a and b, split 2:1 like their shares 0.5 and 0.25.
  EXPECT_EQ(distribute(400, naturals, sample_tree()),
            (Sizes{{"a", 200}, {"b", 100}, {"hint", 10}, {"fixed", 40}, {"unknown", 50}}));
  // Floors and uncut entries are granted even beyond the total: with 0 to give, the sizes still
  // add up to 100.
  EXPECT_EQ(distribute(0, naturals, sample_tree()),
            (Sizes{{"a", 0}, {"b", 10}, {"hint", 0}, {"fixed", 40}, {"unknown", 50}}));
}

TEST(BudgetFit, OnlyClosedConfiguredElementsAreBlocks) {
  const Node tree = sample_tree();
  Strings pieces;
  // b is never closed and ab merely begins like a, so both stay plain text. The inner a is matched
  // with its own end tag and does not close the outer one.
  for (const auto& segment : split("<b>x<ab>y</ab><a k='v'><a></a></a>z", tree)) {
    pieces.push_back(segment.node ? "block:" + std::string(segment.inner) : std::string(segment.text));
  }
  EXPECT_EQ(pieces, (Strings{"<b>x<ab>y</ab>", "block:<a></a>", "z"}));
}

TEST(BudgetFit, ACutKeepsOneEndAndSaysSo) {
  const std::string note = "[… log compressed to fit its budget; full text: .qorvane/budget/]\n";
  const std::string text = "one\nétoile\n" + repeat("-", 200) + "\ndeux é\nend";
  // The budget counts characters, not bytes: the 7 beyond the note are o, n, e, a newline, é, t
  // and a newline.
  EXPECT_EQ(fit_text(text, chars(note) + 7, Shrink::truncate, chars, "log"), "one\nét\n" + note);
  EXPECT_EQ(fit_text(text, chars(note) + 6, Shrink::tail, chars, "log"), note + "é\nend");
}

TEST(BudgetFit, ACutIsNeverSentOverItsBudgetWhenCountsDoNotAddUp) {
  // A counter for which two texts together count for more than apart, as a tokenizer's can.
  const Counter convex = [](std::string_view text) {
    const auto n = static_cast<Tokens>(char_count(text));
    // Two texts of 50 characters cost 55 each but 120 once joined, so a cut cannot be sized by
    // adding the cost of the note to that of the part kept.
    return n + n * n / 500;
  };
  const std::string text = repeat("a line of words\n", 60);
  for (const Shrink shrink : {Shrink::truncate, Shrink::tail}) {
    for (Tokens budget = 0; budget < 400; budget += 7) {
      const std::string fitted = fit_text(text, budget, shrink, convex, "log");
      EXPECT_LE(convex(fitted), budget) << budget;
      EXPECT_EQ(fitted, fit_text(text, budget, shrink, convex, "log"));
    }
  }
}

TEST(BudgetFit, CompressesOnlyOnceOverAndNeverShowsDeepMarkers) {
  const Node tree = sample_tree();
  const std::string slot = repeat("s", 600);
  const std::string hint = "<hint>" + repeat("h", 300) + "</hint>";
  const std::string text = "<fixed>f</fixed><a><slot>" + slot + "</slot></a>" + hint;
  EXPECT_EQ(fit(text, tree, 1000, chars), "<fixed>f</fixed><a>" + slot + "</a>" + hint);

  std::vector<Row> rows;
  const std::string fitted = fit(text, tree, 401, chars, {.extra = {{"b", 500}}, .rows = &rows});
  // The pattern has to match the whole result, so hint, whose mode is drop, must be gone entirely
  // rather than shortened.
  EXPECT_THAT(fitted, testing::MatchesRegex("<fixed>f</fixed><a>s+\n.* top.a.slot compressed .*\n</a>"));
  EXPECT_EQ(std::ranges::find(rows, "top.a", &Row::path)->delivered, 200);
  EXPECT_TRUE(ceded(rows, "top.b"));
}

TEST(BudgetFit, ASmallItemMayFollowASkippedOne) {
  const std::vector<std::pair<std::string, Tokens>> items{{"big", 50}, {"small", 5}, {"core", 20}};
  // core is required, so its 20 come off the 30 first. big does not fit in the remaining 10 and is
  // passed over, small does, and the result keeps the order of the items.
  EXPECT_EQ(fit_items(items, 30, {"core"}), (Strings{"small", "core"}));
  // A required item is returned even when it alone exceeds the budget.
  EXPECT_EQ(fit_items(items, 1, {"core"}), Strings{"core"});
}

}  // namespace
}  // namespace qorvane::foundation::budget
