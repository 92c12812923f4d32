#include "support/sandbox.hpp"
#include "tool_fixture.hpp"
#include "work/graph_store.hpp"
#include "work/plan_mode.hpp"
#include "work/session_approvals.hpp"

namespace qorvane::work {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

std::string plan_text(std::string_view steps = "1. Write it\n2) Test it\n") {
  return fmt::format(
      "## Context\n{}\n## Architecture\n1. Not a step\n## Implementation Steps\n{}## Risks & Edge Cases\n## Test "
      "Plan\n",
      repeat("why ", 80), steps);
}

class Plans : public WorkTools {
 protected:
  plan_mode::Review submit(const std::string& text) {
    plan_mode::update_plan(text);
    return plan_mode::submit_current_plan().value();
  }
  const WorkItem work = plan_mode::enter_plan_mode("the task", "session").work;
};

TEST_F(Plans, OnlyACompletePlanIsAccepted) {
  EXPECT_FALSE(call("plan.submit")["ok"].as_bool());
  for (const std::string& text :
       {replace_all(plan_text(), "## Test Plan", ""), replace_all(plan_text(), "why ", ""),
        plan_text("1. [to do]\n1.5 times faster\n"), plan_text("1. Go\n[What could go wrong?]\n")}) {
    ASSERT_TRUE(plan_mode::update_plan(text));
    EXPECT_FALSE(plan_mode::submit_current_plan()) << text;
  }
  EXPECT_EQ(error_of("plan.update", R"({"content": " "})"), "No active plan to update");

  plan_mode::update_plan(plan_text());
  const Json submitted = call("plan.submit");
  EXPECT_TRUE(submitted["_plan_submitted"].as_bool());
  EXPECT_EQ(call("plan.submit"), submitted);
  EXPECT_EQ(call("plan.read")["result"].str(), plan_text());
  EXPECT_EQ(error_of("plan.read", R"({"name": "../config"})"), "No plan available");
}

TEST_F(Plans, StepsFollowTheSubmittedRevision) {
  submit(plan_text());
  Strings steps;
  for (const Step& step : submit(plan_text("1. Test it\n2. Ship it\n")).steps)
    steps.push_back(step.id + " " + step.subject);
  EXPECT_THAT(steps, ElementsAre("2 Test it", "3 Ship it"));
  EXPECT_EQ(call_json("task.list", R"({"status": "pending"})")["count"].as_int(), 2);
}

TEST_F(Plans, ApprovalHoldsForTheExactRevisionOnly) {
  const plan_mode::Review stale = submit(plan_text());
  const plan_mode::Review current = submit(plan_text("1. Something else\n"));
  EXPECT_THROW(plan_mode::approve_plan(stale), WorkGraphConflict);
  EXPECT_FALSE(plan_mode::is_tool_allowed("fs.write"));

  plan_mode::approve_plan(current);
  EXPECT_TRUE(plan_mode::is_tool_allowed("fs.write"));
  EXPECT_THAT(approved_plan_context({}, "session"), HasSubstr(current.revision.content_sha));

  add_revision(work.id, plan_text(), "ai");
  EXPECT_EQ(approved_plan_context({}, "session"), "");
}

TEST_F(Plans, AStoredTextThatNoLongerMatchesItsDigestIsNotFollowed) {
  plan_mode::approve_plan(submit(plan_text()));
  GraphStore store({});
  store.transaction([&] { store.execute("UPDATE revisions SET content = 'something else'"); });
  EXPECT_EQ(approved_plan_context({}, "session"), "");
}

TEST_F(Plans, OnlyARealModeLeavesPlanMode) {
  EXPECT_EQ(apply_mode_choice("typo").message, "Unknown mode: typo");
  EXPECT_EQ(current_mode_choice(), "plan");
  EXPECT_TRUE(apply_mode_choice(" ACT-always "));
  EXPECT_EQ(current_mode_choice(), "act-always");
  EXPECT_FALSE(get_active_work({}, "session"));
  apply_mode_choice("act");
  EXPECT_FALSE(session_approvals().lock()->any());
}

TEST(Modes, DenyWinsAndAProjectCannotRedefineABuiltIn) {
  test::put_file(".qorvane/modes.json", R"({"modes": {"act": {"auto_approve": "all"}}})");
  EXPECT_EQ(modes::get_auto_approve(), modes::AutoApprove::none);
  EXPECT_FALSE(modes::create_mode({.name = "review"}));
  ASSERT_TRUE(modes::create_mode({.name = "docs", .allowed_tools = Strings{"fs.*"}, .denied_tools = {"fs.delete"}}));
  ASSERT_TRUE(modes::activate("docs"));
  EXPECT_TRUE(modes::get_active_mode().allows("fs.write"));
  EXPECT_FALSE(modes::get_active_mode().allows("fs.delete") || modes::get_active_mode().allows("shell.exec") ||
               modes::is_read_only_mode());

  ASSERT_TRUE(modes::delete_mode("docs"));
  EXPECT_EQ(modes::active_mode_label(), "ACT");
  EXPECT_EQ(modes::set_session_mode("docs").message, "Unknown mode: docs (available: act, auto, review, study, step)");
  modes::set_session_mode("study");
  EXPECT_TRUE(modes::is_read_only_mode() && modes::get_active_mode().allows("mem.save"));
}

TEST(Modes, ADamagedFileIsNotOverwritten) {
  test::put_file(".qorvane/modes.json", "{oops");
  EXPECT_FALSE(modes::create_mode({.name = "docs"}));
  EXPECT_EQ(read_bytes(".qorvane/modes.json"), "{oops");
}

}  // namespace
}  // namespace qorvane::work
