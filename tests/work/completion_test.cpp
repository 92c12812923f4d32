#include "runtime/tool_failures.hpp"
#include "tool_fixture.hpp"
#include "work/phases.hpp"
#include "work/seams.hpp"
#include "work/tools/test_gate.hpp"

namespace qorvane::work {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

Json row(const char* tool, const char* command, Json returncode = {}, const char* output = "") {
  return Json::object({{"tool", tool}, {"command", command}, {"returncode", returncode}, {"output", output}});
}

TEST(TestGate, RemindsUnlessTheLastRunPassed) {
  const Json edit = row("fs.edit", "node_modules/@types/a.TS");
  const Json passed = row("shell.exec", "make unit-test", 0);
  const Json failed = row("shell.exec", "python3 -m pytest", 1);
  const std::vector<std::pair<Json::Array, const char*>> cases{
      {{row("fs.write", "README.md")}, "fine"},
      {{edit, row("shell.exec", "npm run build", 0), row("shell.exec", "make tests", 0)}, "no test run was detected"},
      {{edit, failed, passed}, "fine"},
      {{edit, passed, failed}, "reported failures: `python3 -m pytest`"},
      {{edit, row("terminal.exec", "t: ./run_tests.sh", {}, "12 passed, 0 failed, failures=0")}, "fine"},
      {{edit, row("terminal.exec", "t: cargo test", {}, "2 passed, 10 failed")}, "reported failures"},
  };
  for (const auto& [history, expected] : cases)
    EXPECT_THAT(test_reminder(history).value_or("fine"), HasSubstr(expected)) << Json(history);
}

using Completion = WorkTools;

TEST_F(Completion, WaitsForTheTreesTasksAndRemindsOfTestsOnce) {
  ctx.state->append("terminalHistory", row("fs.write", "a.cpp"));
  EXPECT_EQ(error_of("task.complete"), "");
  runtime::ToolCtx child{.agent_id = "child", .session_id = "session", .parent_agent_id = "primary"};
  runtime::get_registry().invoke("task.create", Json::object({{"subject", "dig"}}), child);
  EXPECT_THAT(call("task.complete")["open_task_ids"].strings(), ElementsAre("s1"));

  runtime::get_registry().invoke("task.update", Json::object({{"id", "s1"}, {"status", "completed"}}), child);
  EXPECT_TRUE(call("task.complete")["_test_warning"].as_bool());
  EXPECT_TRUE(call("task.complete")["_task_complete"].as_bool());
}

TEST_F(Completion, AHookBlocksTheTopAgentUntilItIsMarked) {
  const Json id = call_json("rule.save", R"({"text": "Update the changelog", "kind": "completion_hook",
                                             "trigger": "before_task_completion"})")["result"]["id"];
  EXPECT_EQ(call("task.complete")["pending_rule_ids"], Json::array({id}));
  ctx.depth = 1;
  EXPECT_EQ(error_of("task.complete"), "");
  ctx.depth = 0;
  EXPECT_EQ(error_of("rule.mark_satisfied", R"({"id": "nope"})"), "active durable rule not found");
  call("rule.mark_satisfied", Json::object({{"id", id}}));
  EXPECT_EQ(error_of("task.complete"), "");
}

TEST_F(Completion, AdvisesOnDelegationsOnceAndInsistsOnContractOutputs) {
  bool open = true;
  seams().open_branches = [&](const std::string&) { return open ? "b1: running" : ""; };
  seams().drain_branches = [&](const std::string&, const std::string&) { open = false; };
  ctx.state->set("_contract", Json::parse(R"({"outputs": [{"name": "report"}]})"));

  EXPECT_THAT(error_of("task.complete"), StartsWith("you still have delegated work running:\nb1: running\n"));
  EXPECT_THAT(error_of("task.complete"), HasSubstr("outputs={...} carrying report. "));
  EXPECT_FALSE(open);
  EXPECT_EQ(error_of("task.complete", R"({"outputs": {"report": "r"}})"), "");
  EXPECT_EQ(ctx.state->get("_submitted_outputs")["report"].str(), "r");
}

TEST_F(Completion, PhasesGateToolsAndOnlyTheUserEndsAConfirmedOne) {
  const auto finish_phase = [&] { return call_json("workflow.phase_complete", R"({"summary": "found it"})"); };
  EXPECT_EQ(finish_phase()["error"].str(), "no active workflow phase");
  const std::string id = phases::start_workflow("feature-dev", "search", "session").work_id;
  EXPECT_FALSE(phases::is_tool_allowed_in_workflow("fs.write"));
  EXPECT_THAT(error_of("task.complete"), HasSubstr("workflow phase 'explore' is still active"));
  EXPECT_EQ(finish_phase()["transition"].str(), "advanced");
  EXPECT_THAT(finish_phase()["error"].str(), HasSubstr("requires explicit user confirmation"));

  phases::detach_active_workflow();
  ASSERT_TRUE(phases::attach_workflow(get_work(id).value()));
  EXPECT_THAT(phases::render_workflow_section(), HasSubstr("'explore': found it\nCurrent phase (2 of 4): design"));
  phases::advance_phase("approved");
  EXPECT_TRUE(phases::is_tool_allowed_in_workflow("fs.write"));
  finish_phase();
  EXPECT_EQ(finish_phase()["transition"].str(), "completed");
  EXPECT_EQ(error_of("task.complete"), "");
}

using StatusTools = WorkTools;

TEST_F(StatusTools, ThinkQuotesTheRecord) {
  EXPECT_EQ(error_of("think", R"({"thought": " "})"), "think needs a `thought`.");
  const Json asking = Json::object({{"thought", ""}, {"question", "port?"}});
  EXPECT_THAT(call("think", asking)["result"].str(), StartsWith("Nothing in this session's record"));
  seams().search_steps = [](auto&&...) { return std::vector<Seams::RecallHit>{{3, "reply", "port 80"}}; };
  EXPECT_THAT(call("think", asking)["result"].str(), testing::EndsWith("memory):\n\n[step 3 · reply]\nport 80"));
}

TEST_F(StatusTools, ReportWithoutActing) {
  const Json policy = call_json("policy.check", R"({"command": "rm -r build"})")["result"];
  EXPECT_THAT(policy.keys(), ElementsAre("mode", "command"));
  EXPECT_TRUE(policy["command"]["always_asks"].as_bool());
  EXPECT_EQ(call("work.status")["result"].compact(), R"({"active":false})");
  EXPECT_EQ(call_json("account.usage", R"({"days": 365, "local_only": true})")["result"]["days"].as_int(), 90);

  for (int i = 0; i < 25; ++i)
    runtime::remember_tool_failure({.tool = "fs.edit", .output_tail = "1\n2\n3\n4\n5\n6\n7\n"});
  const Json failures = call_json("diag.tool_failures", R"({"tool": "FS", "limit": 50})")["result"];
  EXPECT_EQ(failures["count"].as_int(), 20);
  EXPECT_EQ(failures["failures"][0]["output_tail"].str(), "2\n3\n4\n5\n6\n7");
}

}  // namespace
}  // namespace qorvane::work
