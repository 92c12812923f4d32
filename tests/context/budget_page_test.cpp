/*
 * Holds the budget page to the program's own arithmetic by loading it in headless Chromium and
 * reading back the numbers its script computed. Rows go from the fit into the agent state, from
 * there into the page's data, and through the script into `data-` attributes that a regular
 * expression collects. Changed shares reach the page through the URL fragment and the program
 * through a lookup function, and both must come to the same allotments. A second test covers how
 * text is embedded and cut, and which blocks and settings the data lists.
 */
#include "context/budget_page.hpp"

#include <unistd.h>

#include <regex>

#include "base/process.hpp"
#include "context/fitting.hpp"
#include "fixture.hpp"
#include "foundation/budget_fit.hpp"
#include "foundation/config_file.hpp"
#include "gateway/tokens.hpp"
#include "support/sandbox.hpp"

namespace qorvane::context {
namespace {

namespace budget = foundation::budget;

/// The page as headless Chromium leaves it after its script ran: the DOM, serialised.
std::string rendered(const Path& page, std::string_view fragment) {
  Strings argv{"chromium",
               "--headless=new",
               "--disable-gpu",
               "--no-first-run",
               "--user-data-dir=" + (test::sandbox() / "chromium").native(),
               "--dump-dom",
               fmt::format("file://{}#{}", page.native(), fragment)};
  // Chromium does not start as root with its sandbox on. The switch goes in right behind the
  // program name.
  if (::geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
  const RunResult result = run_process(argv, {.timeout = Seconds(60)});
  EXPECT_TRUE(result.ok()) << result.err;
  return result.out;
}

/// The allotment that the page computed for each block, by its path.
std::map<std::string, int64_t> page_allotments(const std::string& dom) {
  // The two attributes have to be adjacent and in this order. A block written otherwise would be
  // missing from the map, and the lookups with `at` would throw.
  static const std::regex row(R"re(data-path="([^"]+)" data-allotted="(-?\d+)")re");
  std::map<std::string, int64_t> found;
  for (auto match = std::sregex_iterator(dom.begin(), dom.end(), row); match != std::sregex_iterator(); ++match) {
    found[(*match)[1]] = std::stoll((*match)[2]);
  }
  return found;
}

std::string prompt() {
  // The fillers come to about 600 + 2500 + 400 + 1800 + 500 = 5800 tokens.
  return "You are the agent.\n" + filler(600) + "<context><persistentMemory>" + filler(2500) +
         "</persistentMemory><globalMemory>" + filler(400) + "</globalMemory></context><skills>" + filler(1800) +
         "</skills><orchestration>" + filler(500) + "</orchestration>";
}

TEST_F(ContextTest, TheBudgetPageComputesTheSameAllotmentsAsTheProgramWhenSharesChange) {
  // The fit has to come first, since it leaves the `_budget_rows` in the state from which the
  // page's data is made.
  fit_system_prompt(prompt(), *state);
  const runtime::ContextBudget window = runtime::compaction_budget(state.get());
  const Json record = Json::object({{"model", "model"},
                                    {"window", window.window},
                                    {"max_output", 4000},
                                    {"max_tokens", foundation::config_int("max_tokens")}});
  const Json data = budget_page_data(state->get("_budget_rows"), record, foundation::describe_runtime_config(), 1);
  const Path page = write_budget_page(data, test::sandbox() / "page" / "budget.html");

  const Json changed = Json::object({{"budget.system.share", 0.15}, {"budget.system.context.share", 0.1}});
  // The changed shares go into trees of their own and not into the runtime settings, so the
  // expected rows are worked out apart from the page.
  const budget::Trees trees = budget::load([&](std::string_view key) { return changed[key]; });
  const budget::Node& system = trees.at("system");
  // The output's part comes off the window first, and the system block is allotted from what
  // remains.
  const int64_t input = window.window - budget::split_window(trees, window.window, 4000).output;
  std::vector<budget::Row> expected;
  budget::fit(prompt(), system, budget::allot(system, input), gateway::count_tokens,
              {.extra = {{"gateway", 0}}, .rows = &expected});
  ASSERT_TRUE(expected.front().triggered) << "the changed shares must compress the prompt";

  const auto unchanged = page_allotments(rendered(page, ""));
  // With an empty fragment the script must arrive at the allotments that its data already holds.
  for (const auto& [path, block] : data["blocks"].members()) {
    EXPECT_EQ(unchanged.at(path), block["allotted"].as_int()) << path;
  }

  // Keys in the fragment go without the `budget.` prefix, which the exported settings carry again.
  const std::string dom = rendered(page, "system.share=0.15&system.context.share=0.1");
  const auto shown = page_allotments(dom);
  for (const budget::Row& row : expected) {
    // The page's data has no gateway block, so looking it up would throw.
    if (row.path != "system.gateway") EXPECT_EQ(shown.at(row.path), row.allotted) << row.path;
  }
  std::smatch exported;
  ASSERT_TRUE(std::regex_search(dom, exported, std::regex(R"re(data-config="([^"]*)")re")));
  std::vector<std::pair<std::string, std::string>> entries;
  // Reading the export with the parser for config files shows that it is valid there. It must hold
  // the two changed settings and nothing else.
  for (const auto& entry : foundation::config_file::parse(exported[1].str()))
    entries.emplace_back(entry.key, entry.value);
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"budget.system.share", "0.15"},
                                                                       {"budget.system.context.share", "0.1"}}));
}

TEST_F(ContextTest, TheBudgetPageEmbedsTextSafelyAndLeavesTheGatewayOut) {
  const Json rows = Json::object(
      {{"system", Json::array({Json::object({{"path", "system"}, {"natural", 10}, {"original", "a</script><b>"}}),
                               Json::object({{"path", "system.gateway"}, {"depth", 2}, {"natural", 5}})})},
       {"live", Json::array({Json::object({{"path", "live"}, {"original", repeat("é", 200'001)}})})}});
  const Json data = budget_page_data(rows, Json::object(), foundation::describe_runtime_config(), 3);
  EXPECT_EQ(data["blocks"].keys(), (Strings{"system", "live"}));
  // Each é takes two bytes in UTF-8, so the limit is shown to count characters and not bytes.
  EXPECT_EQ(char_count(data["blocks"]["live"]["original"].str()), budget_page_text_limit);
  EXPECT_TRUE(data["scalars"].has("hysteresis"));
  EXPECT_FALSE(data["nodes"].has("hysteresis"));
  EXPECT_EQ(data["nodes"]["thread"]["compact_foreground"]["default"].as_double(), 0.9);

  const std::string page = read_bytes(write_budget_page(data, "out/page.html"));
  // An HTML parser ends a script element at the first `</script>`, even inside a JavaScript
  // string, so the raw tag must not appear.
  EXPECT_FALSE(contains(page, "a</script>"));
  EXPECT_TRUE(contains(page, "<title>Context budget · #3</title>"));
  // The page was written to a relative path, but a file URL needs an absolute one.
  EXPECT_TRUE(contains(rendered(absolute_path("out/page.html"), ""), R"(data-path="system" data-allotted=)"));
}

}  // namespace
}  // namespace qorvane::context
