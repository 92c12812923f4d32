/*
 * Checks how the system prompt and the tool list are fitted to a model's token budget, and what is
 * reported about it. A fit leaves its rows in the agent state under `_budget_rows`, and the
 * reports are made from them, so the fit has to come first. The budgets follow from the fixture's
 * window of 40'000 tokens unless a test notes another window or changes the settings.
 */
#include "context/fitting.hpp"

#include "context/budget_report.hpp"
#include "fixture.hpp"
#include "runtime/tool_registry.hpp"

namespace qorvane::context {
namespace {

TEST_F(ContextTest, AnOversizedPromptIsCutAnnouncedOnceAndReportedWhileItLasts) {
  const auto fit = [&](int64_t tokens) {
    std::string text =
        fit_system_prompt("<capabilities>" + budget_slot_marker("tools", filler(tokens)) + "</capabilities>", *state);
    publish_budget_report(*state, *deps->console);
    return text;
  };
  const std::string cut = fit(30'000);
  EXPECT_TRUE(contains(cut, "compressed to fit its budget"));
  EXPECT_FALSE(contains(cut, "<tools>"));
  EXPECT_EQ(fit(30'000), cut);
  EXPECT_EQ(count_of(deps->console->captured(), "Context budget: "), 1u);
  EXPECT_TRUE(contains(read_bytes(".qorvane/budget/primary.md"), "### original"));

  EXPECT_EQ(fit(100), "<capabilities>" + filler(100) + "</capabilities>");
  // Once the prompt fits again, the report written for the oversized one has to be gone.
  EXPECT_FALSE(path_exists(".qorvane/budget/primary.md"));
  // The same prompt in a larger window.
  const std::string again = fit(30'000);
  EXPECT_TRUE(contains(again, "compressed to fit its budget"));
  EXPECT_EQ(fit(30'000), again);
  // The same prompt now has ten times the window, so the earlier result must not be repeated and
  // less may be cut.
  runtime::note_provider_context_window("model", 400'000, 4000);
  EXPECT_GT(fit(30'000).size(), again.size() + 1000);
}

TEST_F(ContextTest, OnlyTheSlotsTagsLeaveThePrompt) {
  // Removing the tags of the empty slot brings the loose `<` and `>` together as `<>`, which has
  // to stay, as do the other tag and the unfinished `</tools`.
  const std::string marked = budget_slot_marker("tools", "x<y") + "<" + budget_slot_marker("tools", "") + ">";
  EXPECT_EQ(fit_system_prompt("<capabilities>1 < 2, <other> " + marked + " </tools</capabilities>", *state),
            "<capabilities>1 < 2, <other> x<y<> </tools</capabilities>");
}

TEST_F(ContextTest, AWindowIsLearnedOnlyForTheModelThatWasAsked) {
  const auto child = runtime::AgentState::fresh();
  TurnContext turn({.deps = deps, .state = child});
  // The window is noted for `tiny`, the model this turn asked, so the agent on `model` keeps its
  // 40'000.
  turn.use_model("tiny");
  turn.note_response({.budget = Json::object({{"contextWindow", 9000}})});
  EXPECT_EQ(runtime::compaction_budget(child.get()).window, 9000);
  EXPECT_EQ(runtime::compaction_budget(state.get()).window, 40'000);
}

TEST_F(ContextTest, TheGatewayLosesItsShareOnlyToAFullPrompt) {
  runtime::note_gateway_injectable("model", 3000);
  // A short prompt leaves the gateway's share alone, so there is nothing to send; the one of 6500
  // tokens pushes it down to 0.
  fit_system_prompt(filler(100), *state);
  EXPECT_TRUE(wire_prompt_budget(*state).is_null());
  fit_system_prompt(filler(6500), *state);
  EXPECT_EQ(wire_prompt_budget(*state).dump(), R"({"gateway": 0})");
  EXPECT_FALSE(contains(budget_report(state->get("_budget_rows")), "gateway"));
}

TEST_F(ContextTest, CoreToolsStayAndOthersAreTakenWhileTheyFit) {
  const std::pair<const char*, int64_t> sizes[] = {{"a.large", 250}, {"b.small", 20}, {"shell.exec", 250}};
  std::set<std::string> names;
  for (const auto& [name, tokens] : sizes) {
    runtime::get_registry().register_tool({.name = name, .description = filler(tokens)});
    names.insert(name);
  }
  foundation::set_runtime_config("budget.tools.share", 0);
  // With a share of 0 the minimum decides. The core tool `shell.exec` takes about 250 of the 450
  // tokens, so `b.small` still fits with its 20, but `a.large` with 250 does not.
  foundation::set_runtime_config("budget.tools.min", 450);
  EXPECT_EQ(fit_tool_names(names, *state), (std::set<std::string>{"b.small", "shell.exec"}));
  foundation::set_runtime_config("budget.tools.min", 1);
  EXPECT_EQ(fit_tool_names(names, *state), std::set<std::string>{"shell.exec"});
  EXPECT_TRUE(contains(budget_report(state->get("_budget_rows")), "| compressed |"));
  // Over its share, a set of core tools alone still goes out whole, and the report must not say otherwise.
  EXPECT_EQ(fit_tool_names(std::set<std::string>{"shell.exec"}, *state), std::set<std::string>{"shell.exec"});
  EXPECT_TRUE(state->get("_budget_rows")["tools"][0]["triggered"].truthy());
  EXPECT_TRUE(contains(budget_report(state->get("_budget_rows")), "| as is |"));
  // No set of names is different from an empty one and comes back unchanged.
  EXPECT_EQ(fit_tool_names(std::nullopt, *state), std::nullopt);
}

}  // namespace
}  // namespace qorvane::context
