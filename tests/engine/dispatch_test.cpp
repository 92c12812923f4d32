#include <atomic>

#include "base/git.hpp"
#include "engine/tool_scope.hpp"
#include "engine/turn.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/stand_in.hpp"
#include "runtime/tool_failures.hpp"
#include "support/sandbox.hpp"
#include "support/scripted_turn.hpp"
#include "work/modes.hpp"

namespace qorvane::engine {
namespace {

using namespace test;
using foundation::set_runtime_config;
using runtime::tool_error;
using runtime::tool_ok;
using runtime::ToolCtx;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

class Dispatch : public ScriptedTurn {
 protected:
  /// A tool that notes in `ran` that it was called.
  void add_counted_tool(const std::string& name) {
    add_tool(name, [this, name](const Json&, ToolCtx&) {
      ran.push_back(name);
      return tool_ok("fine");
    });
  }

  Strings results() const {
    Strings texts;
    for (const runtime::Message& message : options.state->thread()) {
      if (message.is_tool()) texts.push_back(message.text());
    }
    return texts;
  }

  Strings ran;
};

TEST_F(Dispatch, ReadOnlyCallsOverlapExceptThoseThatAHookRefuses) {
  std::atomic<int> running = 0;
  add_tool("fs.grep", [&](const Json& args, ToolCtx&) {
    ++running;
    return tool_ok(eventually([&] { return running == 2; }) ? args["pattern"].str() : "alone");
  });
  Strings asked;
  seams().trigger_hooks = [&](std::string_view kind, const Json& context) {
    if (kind == "pre_tool") asked.push_back(context["call_id"].str());
    return context["args"]["pattern"] != "b";
  };
  const auto grep = [](const char* pattern) {
    return gateway::ToolCall{"fs.grep", Json::object({{"pattern", pattern}})};
  };
  run({calls({grep("a"), grep("b"), grep("c")})});
  EXPECT_THAT(results(), ElementsAre("a", "[tool error] grep: blocked by pre_tool hook", "c"));
  EXPECT_THAT(asked, ElementsAre("call_01_01", "call_01_02", "call_01_03"));
}

TEST_F(Dispatch, AnInterruptSkipsTheRestButEveryCallGetsAResult) {
  add_tool("probe.stop", [](const Json&, ToolCtx& ctx) {
    ctx.interrupt_event.set();
    return tool_ok("stopped");
  });
  add_counted_tool("probe.next");
  EXPECT_EQ(run({calls({{"probe.stop"}, {"probe.next"}})}).exit_reason, ExitReason::interrupted);
  EXPECT_THAT(results(), ElementsAre("stopped", "[not executed: interrupted before dispatch]"));
  EXPECT_THAT(shown(), HasSubstr("Interrupted — skipping remaining 1 tool call(s)."));
  EXPECT_THAT(shown(), HasSubstr("Stopped during probe.stop."));
  EXPECT_THAT(shown(), Not(HasSubstr("during delay")));
}

TEST_F(Dispatch, AToolThatUnwindsOnAnInterruptStillLetsTheTurnClose) {
  add_tool("probe.fetch", [](const Json&, ToolCtx& ctx) -> runtime::ToolResult {
    ctx.interrupt_event.set();
    throw Interrupted();
  });
  EXPECT_EQ(run({call("probe.fetch")}).exit_reason, ExitReason::interrupted);
  EXPECT_THAT(results(), ElementsAre("[tool error] probe_fetch: interrupted by user"));
}

TEST_F(Dispatch, ACommandThatNeedsApprovalRunsOnlyWithIt) {
  add_counted_tool("shell.exec");
  add_counted_tool("terminal.send");
  const auto removal = call("shell.exec", {{"command", "parent(rm notes.txt)"}});
  EXPECT_TRUE(run({removal}).success());
  EXPECT_THAT(results().back(), HasSubstr("(approval required but no approval channel available)"));

  Strings asked;
  bool approve = false;
  deps.request_command_approval = [&](const std::string& command, const std::string&) {
    asked.push_back(command);
    return approve;
  };
  EXPECT_EQ(run({removal}).exit_reason, ExitReason::user_denied);
  EXPECT_EQ(run({call("terminal.send", {{"name", "t"}, {"input", "ls\\nrm a\\n"}})}).exit_reason,
            ExitReason::user_denied);
  EXPECT_TRUE(ran.empty());
  approve = true;
  run({removal});
  EXPECT_THAT(ran, ElementsAre("shell.exec"));
  EXPECT_THAT(asked, ElementsAre("rm notes.txt", "ls\nrm a", "rm notes.txt"));
}

TEST_F(Dispatch, AnInterceptorAnswersInPlaceOfTheShellUnlessItFails) {
  add_counted_tool("shell.exec");
  seams().project_loop_hook = [](const std::string& command, Turn&, Step&) -> std::optional<std::string> {
    if (command == "echo b") throw Error("bad hook");
    return "hooked";
  };
  run({call("shell.exec", {{"command", "echo a"}}), call("shell.exec", {{"command", "echo b"}})});
  EXPECT_THAT(results(), ElementsAre("hooked", "fine"));
  EXPECT_THAT(shown(), HasSubstr(".qorvane/loop.py error: bad hook"));
}

TEST_F(Dispatch, TheCheckpointIsFinishedBeforeTheFirstChangeAtWhicheverStep) {
  ASSERT_TRUE(run_git(current_dir(), {"init", "-q"}).ok) << "outside a repository none is taken";
  add_counted_tool("fs.read");
  add_counted_tool("fs.write");
  seams().create_checkpoint = [&](const Path&, const std::string& label) {
    std::this_thread::sleep_for(20ms);
    ran.push_back(label);
    return "abc123";
  };
  run({call("fs.read", {{"path", "a"}}), call("fs.write", {{"path", "a"}}), call("fs.write", {{"path", "b"}})});
  EXPECT_THAT(ran, ElementsAre("fs.read", "task: do it", "fs.write", "fs.write"));
  EXPECT_EQ(options.state->text("_snapshot_sha"), "abc123");
}

TEST_F(Dispatch, SecretsStayOutOfTheJournalAndTheFailureMemory) {
  add_tool("probe.login", tool_error("refused: token=s3cr3t-one"));
  run({call("probe.login", {{"url", "https://me:s3cr3t-two@example.com"}, {"password", "s3cr3t three"}})});
  EXPECT_THAT(*read_text(".qorvane/events.jsonl"), Not(HasSubstr("s3cr3t")));
  EXPECT_EQ(journal_records("tool_call").at(0)["arguments"],
            Json::object({{"url", "https://[REDACTED]@example.com"}, {"password", "[REDACTED]"}}));
  EXPECT_EQ(runtime::get_recent_tool_failures({.tool = "LOGIN"}).at(0).error, "refused: token=[REDACTED]");
}

TEST_F(Dispatch, ACallWhoseProgramStillRunsIsNoFailure) {
  add_tool("terminal.read", tool_ok("building"));
  add_tool("session.read", tool_ok("ready", {{"alive", true}, {"returncode", -1}}));
  add_tool("task.complete", tool_ok("ok", {{"_task_complete", true}}));
  EXPECT_EQ(run({calls({{"terminal.read"}, {"session.read"}, {"task.complete"}})}).exit_reason, ExitReason::completed);
  EXPECT_EQ(results().front(), "building\n[returncode=pending]");
  EXPECT_EQ(journal_records("tool_result").at(0)["ok"], true);
}

TEST_F(Dispatch, ACallThatKeepsFailingIsWarnedAboutOrBlocked) {
  add_tool("fs.read", tool_error("no such file"));
  const std::deque reads(5, call("fs.read", {{"path", "node_modules/@types/a.ts"}}));
  EXPECT_TRUE(run(reads).success());
  EXPECT_EQ(count_of(shown(), "Repeated failing call: `fs.read`"), 1);
  EXPECT_THAT(options.state->get("_files_seen").strings(), ElementsAre("node_modules/@types/a.ts"));
  run({call("fs.read", {{"path", std::string(PATH_MAX + 1, 'x')}})});
  EXPECT_THAT(options.state->get("_files_seen").strings(), ElementsAre("node_modules/@types/a.ts"));

  set_runtime_config("repetition_policy", "interrupt");
  EXPECT_EQ(run(reads).exit_reason, ExitReason::warning_force_exit);
  EXPECT_THAT(results().back(), HasSubstr("3 times and it failed every time with the same deterministic error:\n"
                                          "[tool error] read: no such file\n"));
}

TEST_F(Dispatch, OnlyTheUsersOwnAgentMovesTheProcess) {
  const Path start = current_dir();
  const Path elsewhere = put_file("sub/a", "").parent_path();
  add_tool("shell.exec", tool_ok("", {{"cwd", elsewhere.string()}}));
  for (const int depth : {1, 0}) {
    options.depth = depth;
    run({call("shell.exec", {{"command", "cd sub"}})});
    EXPECT_EQ(options.state->text("cwd"), elsewhere.string());
    EXPECT_EQ(current_dir(), depth == 0 ? elsewhere : start);
  }
}

TEST_F(Dispatch, AChildIsToldOncePerKindOfRefusalHowToAskForHelp) {
  runtime::register_agent({.name = "primary", .role = runtime::AgentRole::primary});
  runtime::register_agent({.name = "kid", .depth = 1, .role = runtime::AgentRole::subagent});
  options.agent_id = "kid";
  options.depth = 1;
  run({calls({{"no.such"}, {"no.such"}})});
  EXPECT_THAT(results(),
              ElementsAre(HasSubstr("agent_ask_parent("),
                          "BLOCKED: tool 'no_such' is not available to agent 'kid': no tool of that name exists."));
  EXPECT_EQ(options.state->get("_capability_gaps").size(), 1);
  EXPECT_EQ(shown(), "") << "a background turn prints nothing";
}

TEST_F(Dispatch, TheForegroundIsRefusedAnUnknownToolInTheCurrentAgentsName) {
  runtime::register_agent({.name = "primary", .role = runtime::AgentRole::primary});
  runtime::set_current_agent_id("primary");
  run({call("no.such")});
  EXPECT_THAT(results(),
              ElementsAre("BLOCKED: tool 'no_such' is not available to agent 'primary': no tool of that name exists."));
}

TEST_F(Dispatch, AModeChangedByAnEarlierCallOfTheStepRefusesALaterOne) {
  add_counted_tool("fs.write");
  add_tool("probe.review", [](const Json&, ToolCtx&) { return tool_ok(work::modes::set_session_mode("review").ok); });
  run({calls({{"probe.review"}, {"fs.write"}})});
  EXPECT_THAT(results().back(), HasSubstr("'write' is not allowed in REVIEW mode. This mode is read-only."));
}

TEST_F(Dispatch, EveryRestrictionOnlyNarrowsTheAuthorisedSet) {
  for (const char* name : {"fs.read", "fs.write", "plan.submit", "shell.exec", "task.complete", "think"})
    add_counted_tool(name);
  const auto allowed = [](Json state, const std::string& agent_id = {}) {
    return join(allowed_tool_names_for_state(*runtime::AgentState::create(std::move(state)), agent_id), " ");
  };
  EXPECT_EQ(allowed(Json::object()), "fs.read fs.write shell.exec task.complete think");
  EXPECT_EQ(allowed(Json::object({{"_prompt_lab_branch", true}})), "fs.read task.complete think");
  EXPECT_EQ(allowed(Json::object({{"_tool_allowlist", Json::array({"shell.*"})}})), "shell.exec task.complete");
  runtime::register_agent({.name = "idle", .profile = {.tool_policy = {.allowed_tools = Strings{}}}});
  EXPECT_EQ(allowed(Json::object(), "idle"), "");
  // A node scope or an employee's lists may name a tool as the model is shown it.
  EXPECT_EQ(allowed(Json::object({{"_tool_allowlist", Json::array({"read"})}})), "fs.read task.complete");
  runtime::register_agent(
      {.name = "reader",
       .profile = {.tool_policy = {.allowed_tools = Strings{"read", "write"}, .denied_tools = {"write"}}}});
  EXPECT_EQ(allowed(Json::object(), "reader"), "fs.read");
  set_startup_tool_scope({"fs.*"}, {"fs.write", "task.complete"});
  EXPECT_EQ(allowed(Json::object()), "fs.read task.complete");
}

TEST_F(Dispatch, AnAgentDirectsOnlyAgentsWhoseToolsLieWithinItsOwnLists) {
  for (const char* name : {"fs.read", "fs.write", "shell.exec"}) add_counted_tool(name);
  const auto hire = [](const std::string& name, std::optional<Strings> tools) {
    runtime::register_agent({.name = name, .profile = {.tool_policy = {.allowed_tools = std::move(tools)}}});
  };
  hire("reader", Strings{"fs.read"});
  hire("writer", Strings{"fs.read", "write"});  // as the model is shown it
  hire("wide", std::nullopt);
  const auto directs = [](const std::string& caller, const std::string& target, Json state = Json::object()) {
    const Outcome allowed = check_may_direct(*runtime::AgentState::create(std::move(state)), caller, target);
    return allowed ? std::string("yes") : allowed.message;
  };
  EXPECT_EQ(directs("wide", "writer"), "yes");
  EXPECT_EQ(directs("writer", "reader"), "yes");
  EXPECT_EQ(directs("reader", "reader"), "yes");
  EXPECT_THAT(directs("reader", "writer"), HasSubstr("your own lists leave out (write)"));
  EXPECT_THAT(directs("writer", "wide"), HasSubstr("your own lists leave out (shell)"));
  // A scope the caller works under limits it as its own lists do.
  EXPECT_THAT(directs("", "writer", Json::object({{"_tool_allowlist", Json::array({"fs.read"})}})),
              HasSubstr("(write)"));
  set_startup_tool_scope({"fs.*"}, {});
  EXPECT_EQ(directs("writer", "wide"), "yes");
}

TEST_F(Dispatch, ToolsOfTheAgentTreeWaitForTheRunToJoinIt) {
  for (const char* name : {"agent.hire", "agent.list", "fs.read"}) add_counted_tool(name);
  const auto allowed = [](const runtime::StatePtr& state, const std::string& agent_id = {}) {
    return join(allowed_tool_names_for_state(*state, agent_id), " ");
  };
  const runtime::StatePtr state = runtime::AgentState::create(Json::object({{"_run_id", "0123456789"}}));
  EXPECT_EQ(allowed(state), "fs.read");
  runtime::ensure_stand_in(state, 0);  // as the first delegation of a run without an agent does
  EXPECT_EQ(allowed(state), "agent.list fs.read");
  runtime::register_agent({.name = "kid", .depth = 1, .role = runtime::AgentRole::subagent});
  EXPECT_EQ(allowed(state, "kid"), "agent.hire agent.list fs.read");

  options.state->set("_run_id", "9876543210");
  run({calls({{"agent.hire"}, {"agent.list"}})});
  EXPECT_THAT(results(), ElementsAre("BLOCKED: tool 'agent_hire' needs a calling agent, and this run is none (as "
                                     "with -e or an editor).",
                                     HasSubstr("'agent_list' needs a calling agent, and this run becomes one only "
                                               "once it delegates work with spawn.")));
  EXPECT_THAT(ran, ElementsAre());
}

}  // namespace
}  // namespace qorvane::engine
