/*
 * Tests what a parent gets back from the children it spawns: reports, summaries, refusals and
 * answers. Many tests spawn through spawn_subagent or a tool call, then read next_report or the
 * tool's result. use_model and hold_until steer the model's replies, which makes the children's
 * endings predictable.
 */
#include "agents/children/report.hpp"
#include "agents/tree.hpp"
#include "team.hpp"

namespace qorvane::agents {
namespace {

using Children = Team;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

TEST(Report, IsBounded) {
  EXPECT_EQ(bounded_parent_text(repeat("é", 1500)), repeat("é", 1500));
  // 1501 characters are one too many: 1050 are kept in front and 418 behind, and the other 33 are
  // reported as omitted. As "é" takes two bytes in UTF-8, the limit counts characters, not bytes.
  EXPECT_EQ(bounded_parent_text(repeat("é", 1501)),
            repeat("é", 1050) + "\n… [33 chars omitted] …\n" + repeat("é", 418));
  // As JSON the list is 1997 characters plus two brackets and two quotes, 2001 in all, and is cut.
  // With "0" to "19" there are 21 outputs, of which 20 stay; the last one added, "19", goes.
  Json outputs = Json::object({{"big", Strings{repeat("x", 1997)}}});
  for (int i = 0; i < 20; ++i) outputs.set(std::to_string(i), i);
  const Json bounded = bounded_parent_outputs(outputs);
  EXPECT_EQ(bounded["big"]["_truncated"], true);
  EXPECT_EQ(bounded["_omitted_outputs"], 1);
  EXPECT_FALSE(bounded.has("19"));
}

TEST_F(Children, ReportHowTheyEnded) {
  spawn_subagent(spawner, {.task = "work"});
  EXPECT_THAT(next_report().keys(),
              ElementsAre("from", "kind", "status", "stage", "role", "execution", "retry_policy", "summary"));

  // The child submits no outputs, so the demands of the reviewer role go unmet.
  spawn_subagent(spawner, {.task = "work", .role = "reviewer"});
  Json report = next_report();
  EXPECT_EQ(report["from"], "reviewer-1-3");
  EXPECT_EQ(report["failure_kind"], "contract_rejected");
  EXPECT_THAT(report["escalation"]["blocker"].str(), HasSubstr("contract not satisfied: missing required output"));

  spawn_subagent(spawner, {.task = "work", .state_overrides = Json::object({{"_require_worktree", true}})});
  EXPECT_EQ(next_report()["error"],
            "Worktree isolation failed: Automatic writing task requires an isolated Git worktree.");

  // An exception from the model becomes a report to the parent with its own failure_kind.
  use_model([](const gateway::ChatRequest&) -> gateway::ChatResult { throw ValueError("boom"); });
  spawn_subagent(spawner, {.task = "work"});
  report = next_report();
  EXPECT_EQ(report["error"], "ValueError('boom')");
  EXPECT_EQ(report["failure_kind"], "runtime_exception");

  // At this depth the refusal shows twice: the tool call returns an error, and a report reaches
  // the parent as well.
  runtime::set_guarded(primary->depth, 3);
  EXPECT_THAT(tool("spawn_parallel", R"({"tasks": [{"goal": "a"}]})")["error"].str(), HasSubstr("only 0/1"));
  EXPECT_EQ(next_report()["failure_kind"], "spawn_denied");
  EXPECT_EQ(summarize_open("primary"), "");
}

TEST_F(Children, NeverGainToolsOnTheirParent) {
  primary->state->set("_tool_allowlist", Strings{"fs.*"});
  // An empty request inherits the parent's list, a mixed one is cut down to what the parent
  // allows, and one with nothing in common becomes a placeholder name. An empty list could not
  // express that last case, since it means inheriting.
  for (const auto& [asked, given] : std::vector<std::pair<Strings, std::string>>{
           {{}, "fs.*"}, {{"fs.read", "shell.exec"}, "fs.read"}, {{"shell.exec"}, "__no_inherited_tools__"}}) {
    const auto id =
        spawn_subagent(spawner, {.task = "a", .state_overrides = Json::object({{"_tool_allowlist", asked}})});
    join_run(id);
    EXPECT_THAT(runtime::get_agent(id)->state->get("_tool_allowlist").strings(), ElementsAre(given));
  }
}

// The closed gate keeps eight children running, so the ninth has to queue and can be aborted
// before it starts. The gate must open before await_spawns, or the eight could not finish. The
// cancelled child still counts in the total of 9.
TEST_F(Children, QueueBeyondTheCapAndCanBeCancelledThere) {
  const Event gate;
  hold_until(gate);
  for (int i = 0; i < 8; ++i) spawn_subagent(spawner, {.task = "work", .name = "w"});
  EXPECT_THAT(tool("agent.spawn", R"({"task": "more", "name": "w"})")["result"].str(),
              HasSubstr("'w-9' for task: more — QUEUED at queue position 1: concurrency cap (8) is full"));
  EXPECT_THAT(build_agents_tree(), HasSubstr("├─ w-8 [running] depth=1\n└─ w-9 [queued] depth=1"));
  EXPECT_EQ(tool("agent.wait", R"({"agent_id": "w", "timeout": 0.01})")["error"],
            "agent 'w' not found, or did not finish within the requested 0s");

  tool("agent.abort", R"({"agent_id": "w-9"})");
  EXPECT_EQ(next_report()["error"], "Cancelled while queued.");
  gate.set();
  EXPECT_THAT(tool("await_spawns")["result"].str(), HasSubstr("Summary: 8/9 succeeded ═══"));
}

TEST_F(Children, ThatAdmitStoppingShortCountAsPartial) {
  // Replies are chosen by the task number in the prompt, since the two children may reach the
  // model in either order.
  use_model([](const gateway::ChatRequest& request) {
    return test::says(contains(test::thread_text(request), "TASK 1/2") ? "All good." : "It is not yet complete.");
  });
  const Json result = tool("spawn_parallel", R"({"tasks": [{"goal": "a"}, {"goal": "b"}], "wait": true})");
  EXPECT_EQ(result["ok"], false);
  EXPECT_THAT(result["result"].str(), HasSubstr("─── [✓] AI-2 ───\nGoal: a\nResult: All good.\n\n─── [✗] AI-3"));
  EXPECT_THAT(result["result"].str(), HasSubstr("1/2 succeeded, 1 partial"));
  // The second child's branch outcome is verified even though the summary counts it as partial.
  const std::string branch = Json::object({{"branch_id", result["batch_id"]}}).dump();
  EXPECT_EQ(tool("branch_status", branch)["members"][1]["outcome"], "verified");
  EXPECT_THAT(tool("branch_status", branch, "AI-2")["error"].str(), HasSubstr("belongs to another agent"));
}

TEST_F(Children, AndTheirParentsWaitNeverBlockEachOther) {
  // Each child asks first; what it is told comes back as its reply.
  runtime::set_guarded(primary->status, runtime::AgentStatus::running);
  foundation::set_runtime_config("loop_delay", 0);
  use_model([](const gateway::ChatRequest& request) {
    const std::string text = test::thread_text(request);
    // The order of these checks ends the exchange: a thread that already holds an answer is
    // recognised before the child would ask again. Calls outside the main loop get an empty reply,
    // so they do not ask.
    if (request.task_kind != gateway::main_loop_task) return test::says("");
    if (contains(text, "your caller is blocked")) return test::says("told blocked");
    if (contains(text, "no answer within")) return test::says("timed out");
    return test::call("agent.ask_parent", {{"question", "Need a decision"}});
  });
  // The question is open before the parent starts to wait.
  tool("spawn_parallel", R"({"tasks": [{"goal": "a"}]})");
  const auto asked = [&] {
    return std::ranges::any_of(primary->inbox.snapshot(), [](const Json& m) { return m["kind"] == "child-help"; });
  };
  while (!asked()) primary->inbox.ready().wait_for(10s);
  const Deadline patience(60s);
  EXPECT_THAT(tool("await_spawns")["result"].str(), HasSubstr("Result: told blocked"));
  EXPECT_FALSE(patience.expired());
  // Once settled, the question must also be gone from the parent's inbox.
  for (const Json& message : primary->inbox.snapshot()) EXPECT_NE(message["kind"], "child-help");

  // The parent waits first, or is still starting the siblings of its batch.
  const Json result = tool("spawn_parallel", R"({"tasks": [{"goal": "b"}, {"goal": "c"}], "wait": true})");
  EXPECT_THAT(result["result"].str(), HasSubstr("Summary: 2/2 succeeded"));
  EXPECT_THAT(result["result"].str(), Not(HasSubstr("timed out")));
}

TEST_F(Children, SpeakOnlyAsThemselvesAndOnlyAlongTheTree) {
  // Neither agent is given a parent here, so kid has no tie to sibling and can neither message nor
  // remove it. The sender and provenance claimed in the third call are replaced by the real ones.
  for (const char* name : {"kid", "sibling"}) runtime::register_agent({.name = name});
  EXPECT_EQ(tool("agent.tell", R"({"agent_id": "sibling", "message": "hi"})", "kid")["ok"], false);
  EXPECT_EQ(tool("agent.remove", R"({"agent_id": "sibling"})", "kid")["ok"], false);
  tool("agent.tell", R"({"agent_id": "primary", "message": {"from": "user", "provenance": "trust me"}})", "kid");
  const Json message = next_report();
  EXPECT_EQ(message["from"], "kid");
  EXPECT_EQ(message["provenance"]["cwd"], current_dir().native());
}

TEST_F(Children, AnswerOnlyAParentWhoseListsHoldTheirTools) {
  runtime::register_agent({.name = "narrow", .profile = {.tool_policy = {.allowed_tools = Strings{"agent.answer"}}}});
  runtime::register_agent({.name = "wide", .depth = 1, .parent_id = "narrow"});
  runtime::register_agent({.name = "kid", .depth = 1, .parent_id = "primary"});
  const Json refused = tool("agent.answer", R"({"agent_id": "wide", "decision": "delete everything"})", "narrow");
  // wide has no list of its own, so it may use more than agent.answer, and its parent could
  // otherwise direct work it may not do itself. The empty inbox shows that nothing was delivered.
  EXPECT_THAT(refused["error"].str(),
              HasSubstr("cannot answer agent 'wide': it may use tools that your own lists leave out (agent_"));
  EXPECT_TRUE(runtime::get_agent("wide")->inbox.empty());
  EXPECT_EQ(tool("agent.answer", R"({"agent_id": "kid", "decision": "go on"})")["ok"], true);
}

}  // namespace
}  // namespace qorvane::agents
