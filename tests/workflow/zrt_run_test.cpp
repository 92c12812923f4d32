/*
 * Runs workflow sources end to end against a scripted model and checks the result text, the stored
 * run record, the emitted events and the requests that the model received. The main fixture writes
 * a source to flow.zrt, wraps the test's model in a backend that first records each main-loop
 * request, and gathers events beside them. One mutex guards both lists, because parallel members
 * call the backend at the same time. Other cases compile files without running them, and the last
 * ones drive the mailboxes and the mail tools directly, with no model at all.
 */
#include <gmock/gmock.h>

#include <mutex>

#include "base/thread.hpp"
#include "runtime/agents.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/scheduler.hpp"
#include "support/sandbox.hpp"
#include "support/scripted_turn.hpp"
#include "work/tasks.hpp"
#include "workflow/diagnostics/diagnostic.hpp"
#include "workflow/store/run_store.hpp"
#include "workflow/zrt/mailbox.hpp"
#include "workflow/zrt/runner.hpp"
#include "workflow/zrt/tools.hpp"

namespace qorvane::workflow::zrt {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

/// Whose request it is: the agent that the first team manifest addresses (the carried context may hold the
/// manifests of the agents above).
bool is_for(const gateway::ChatRequest& request, std::string_view agent) {
  const std::string text = test::thread_text(request);
  const size_t at = text.find("You are #");
  // Only the first manifest in the thread counts, so a request that also carries a later one still
  // belongs to a single agent. The closing # makes the match exact: asking for "a" does not match
  // "You are #ab#". A thread without a manifest belongs to nobody.
  return at != std::string::npos && std::string_view(text).substr(at).starts_with(fmt::format("You are #{}#", agent));
}
// Lets a scripted model tell an agent's first request from the ones after its tool call. A model
// that answers with a call unless this is true makes that call once and then finishes; without the
// check it would repeat the call on every request.
bool has_tool_result(const gateway::ChatRequest& request) {
  return std::ranges::any_of(request.messages, [](const auto& message) { return (*message)["role"].str() == "tool"; });
}

/// Runs files under the primary agent, against a model that the test writes.
class ZrtRun : public testing::Test {
 protected:
  using Model = std::function<gateway::ChatResult(const gateway::ChatRequest&)>;

  // The tools must be registered before a run starts, since the scripted models answer with calls
  // to agent_return and agent_send by name.
  ZrtRun() {
    foundation::set_runtime_config("loop_delay", 0);
    foundation::set_runtime_config("dynamic_context", false);
    register_workflow_tools();
  }

  // Overwrites flow.zrt on every call, so one test can run several sources in turn. The caller's
  // options are kept except for deps, parent_id and on_events, which are replaced here; an
  // abort_event passed in therefore still works. The lists of requests and events are not cleared
  // between calls, so a second run in the same test adds to them.
  WorkflowRunResult run(const std::string& source, Model model, RunOptions options = {}) {
    test::put_file("flow.zrt", source);
    options.deps = std::make_shared<const runtime::LoopDeps>(
        runtime::LoopDeps{.generate_prompt = engine::generate_cli_prop_template,
                          .call_backend =
                              [this, model](const gateway::ChatRequest& request) {
                                // Requests of another task kind get an empty result and are not
                                // recorded, so the indexes and counts in the tests refer to
                                // main-loop turns alone.
                                if (request.task_kind != gateway::main_loop_task) return gateway::ChatResult();
                                {
                                  // The lock covers the append and is released before the model is
                                  // called. A model may block until another agent has asked too,
                                  // and that agent could never get its request in if the mutex
                                  // were still held.
                                  const std::lock_guard lock(mutex);
                                  requests.push_back(request);
                                }
                                return model(request);
                              },
                          .console = tui::Console::silent()});
    options.parent_id = "primary";
    options.on_events = [this](const Json::Array& more) {
      const std::lock_guard lock(mutex);
      for (const Json& event : more) events.push_back(event);
    };
    return run_zrt_file("flow.zrt", options);
  }

  // Returns copies taken under the lock, so the result stays valid even if a run adds further
  // requests and the vector reallocates.
  std::vector<gateway::ChatRequest> requests_for(std::string_view agent) {
    const std::lock_guard lock(mutex);
    std::vector<gateway::ChatRequest> found;
    for (const auto& request : requests) {
      if (is_for(request, agent)) found.push_back(request);
    }
    return found;
  }
  // Flattens each event to its type, a colon, and then the step id and agent id with nothing
  // between them. An absent id adds no text, which gives "step_started:0.0" for a step,
  // "agent_done:a" for an agent and "workflow_started:" for the run itself.
  Strings event_types() {
    const std::lock_guard lock(mutex);
    Strings types;
    for (const Json& event : events)
      types.push_back(event["type"].str() + ":" + event["stepId"].text() + event["agentId"].text());
    return types;
  }
  // A result without a run id, or a record that cannot be loaded, becomes a default Json. The
  // caller's comparison of the status then fails as an ordinary mismatch instead of reading an
  // empty optional.
  static Json stored(const WorkflowRunResult& result) { return load_run(result.run_id.value_or("")).value_or(Json()); }

  // Its name must match the parent_id that run() sets, as the children of a run are spawned under
  // this agent.
  const runtime::AgentPtr primary = runtime::register_agent({.name = "primary", .role = runtime::AgentRole::primary});
  std::mutex mutex;
  std::vector<gateway::ChatRequest> requests;
  Json::Array events;
};

TEST_F(ZrtRun, OutputsOfOneAgentReachTheNextAgentsTodoAndItsModel) {
  const WorkflowRunResult result =
      run("#r# [out(a)] { -> find } #w@m2:low# [in(x = #r.a)] { -> Use $self.x }", [](const auto& request) {
        if (is_for(request, "r") && !has_tool_result(request))
          return test::call("agent_return", {{"value", Json::object({{"a", "42"}})}});
        return test::says("Done.");
      });
  ASSERT_TRUE(result.ok) << result.msg;
  EXPECT_THAT(result.msg, StartsWith("ZRT run completed: flow.zrt\n\n- agent: #r# [in(-), out(a)]"));
  EXPECT_EQ(result.outputs, Json::object({{"a", "42"}}));
  const auto w = requests_for("w");
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w[0].model_override, "m2");
  EXPECT_EQ(w[0].effort_override, "low");
  EXPECT_THAT(test::thread_text(w[0]), HasSubstr("[ZRT ORDERED TODO]"));
  EXPECT_THAT(test::thread_text(w[0]), HasSubstr("1. Use any:42"));
  EXPECT_THAT(test::thread_text(w[0]), HasSubstr("$self.x input(any):\"42\""));
  const Json record = stored(result);
  EXPECT_EQ(record["status"].str(), "completed");
  EXPECT_EQ(record["agentOutputs"]["r"]["a"].str(), "42");
  EXPECT_EQ(record["checkpoints"][record["checkpoints"].size() - 1]["label"].str(), "run_completed");
  // Each step has its task in the work graph, under its agent's.
  const work::Steps tasks = work::list_tasks({});
  // Two agents with one task line each give four tasks, each agent followed by its own line. Index
  // 3 is the line of w, with step id 1.0: second top-level step, first entry of its body.
  ASSERT_EQ(tasks.size(), 4u);
  EXPECT_EQ(tasks[0].subject, "Agent #r#");
  EXPECT_EQ(tasks[1].parent_id, tasks[0].id);
  EXPECT_EQ(tasks[3].metadata["stepId"].str(), "1.0");
  EXPECT_EQ(tasks[3].status, work::StepStatus::completed);
}

// With no task lines there is nothing to ask the model, yet the agent still counts as completed
// and the run succeeds.
TEST_F(ZrtRun, AnEmptyAgentRunsNoTurn) {
  const WorkflowRunResult result = run("#a# { }", [](const auto&) { return test::says("Done."); });
  EXPECT_TRUE(result.ok);
  EXPECT_THAT(result.msg, testing::EndsWith("#a# completed\nZRT sequence completed."));
  EXPECT_TRUE(requests.empty());
}

// Both task steps start before agent_done and complete after it. An agent gets its body as one
// ordered list, so its lines are reported complete together once the agent has finished, and the
// enclosing step 0 closes after them.
TEST_F(ZrtRun, EventsComeInTheOrderOfTheWork) {
  ASSERT_TRUE(run("#a# { -> x -> y }", [](const auto&) { return test::says("Done."); }).ok);
  EXPECT_EQ(event_types(), (Strings{"workflow_started:", "step_started:0", "agent_spawned:a", "agent_started:a",
                                    "step_started:0.0", "step_started:0.1", "agent_done:a", "step_completed:0.0",
                                    "step_completed:0.1", "step_completed:0", "workflow_completed:"}));
}

// Covers two ways to fail. The first model says it is done without ever calling agent_return, so
// the required output is absent although the turn itself went well. The second returns a result
// with the error flag set, so the turn fails.
TEST_F(ZrtRun, AMissingOutputOrAFailedTurnFailsTheRun) {
  const WorkflowRunResult missing =
      run("#a# [out(report: file)] { -> go }", [](const auto&) { return test::says("Done."); });
  EXPECT_FALSE(missing.ok);
  EXPECT_THAT(missing.msg, HasSubstr("ZRT agent #a# finished without honouring its output contract: missing required "
                                     "output 'report' (file)"));
  EXPECT_EQ(stored(missing)["status"].str(), "failed");

  const WorkflowRunResult broken = run("#b# { -> go } -> after", [](const auto&) {
    return gateway::ChatResult{.reply = "HTTP 500", .done = true, .error = true};
  });
  EXPECT_FALSE(broken.ok);
  EXPECT_THAT(broken.msg, HasSubstr("#b# failed\nAgent loop did not complete: "));
  EXPECT_EQ(stored(broken)["status"].str(), "failed");
  // A lower bound, so the test does not depend on how often a failed request is tried again.
  EXPECT_TRUE(requests_for("b").size() >= 1);
}

// The two members can only meet if they run at once: the first request blocks until the second one
// arrives. Then a tries to mail its sibling b and must be refused, while the run as a whole still
// succeeds.
TEST_F(ZrtRun, ParallelMembersRunAtOnceAndCannotMailEachOther) {
  std::atomic<int> in_flight = 0;
  const Event both;
  Json refusal;
  const WorkflowRunResult result = run("#lead# { // #a# { -> x } #b# { -> y } // }", [&](const auto& request) {
    // Stands before the counter so that follow-up requests after a tool call are not counted as a
    // new member.
    if (has_tool_result(request)) return test::says("Done.");
    if (++in_flight == 2) both.set();
    // In a one-after-the-other run the first member would wait here for ten seconds and then
    // answer "alone".
    if (!both.wait_for(10s)) return test::says("alone");
    if (is_for(request, "a")) return test::call("agent_send", {{"to", "b"}, {"message", "hi"}});
    return test::says("Done.");
  });
  ASSERT_TRUE(result.ok) << result.msg;
  EXPECT_TRUE(both.is_set());
  EXPECT_THAT(result.msg, HasSubstr("ZRT parallel block: 2/2 succeeded"));
  const auto a = requests_for("a");
  // The refusal comes back as a tool result, so it can only be seen in a request after the one
  // that made the call. That is why at least two are needed and the last one is read.
  ASSERT_GE(a.size(), 2u);
  EXPECT_THAT(test::thread_text(a.back()),
              HasSubstr("'b' is not on a tree edge from 'a': only your parent and your own "
                        "children are reachable."));
  EXPECT_EQ(runtime::get_agent("a")->parent_id, "lead");
  EXPECT_TRUE(requests_for("lead").empty());  // an agent of agents runs no turn of its own
}

TEST_F(ZrtRun, TaskLinesAroundAnAgentRunAsTwoAnonymousChildren) {
  std::vector<std::string> goals;
  const WorkflowRunResult result = run("one -> two #p# { -> inner #q# { -> deep } } three", [&](const auto& request) {
    // Leaves out q's own turn, so the three goals line up with the lines before p, the line inside
    // p and the line after it. The steps run one after another here, which is why the vector needs
    // no lock.
    if (!is_for(request, "q")) goals.push_back(test::thread_text(request));
    return test::says("Done.");
  });
  ASSERT_TRUE(result.ok) << result.msg;
  ASSERT_EQ(goals.size(), 3u);
  EXPECT_THAT(goals[0], HasSubstr("1. one\n2. two\n"));
  EXPECT_THAT(goals[1], HasSubstr("1. inner\n"));   // p's own line, run below p
  EXPECT_THAT(goals[1], HasSubstr("You are #p#"));  // with p's team in its context
  EXPECT_THAT(goals[2], HasSubstr("[DONE: #p#]"));  // the carried context of the earlier steps
  EXPECT_EQ(runtime::get_agent("q")->parent_id, "p");
}

// The primary agent's allowlist lacks "probe", and a child must not get round that by calling the
// registered tool by name. The handler must not run, and the list stored on the child must not
// contain the tool either.
TEST_F(ZrtRun, ChildrenNeverGetMoreToolsThanTheirCaller) {
  bool ran = false;
  runtime::get_registry().register_tool({.name = "probe",
                                         .description = "A tool of this test.",
                                         .invoke =
                                             [&](const Json&, runtime::ToolCtx&) {
                                               ran = true;
                                               return runtime::tool_ok("ran");
                                             },
                                         .trust_level = runtime::TrustLevel::builtin});
  // Has to be set before the run, because the child's list is derived from its caller's when the
  // child is spawned.
  primary->state->set("_tool_allowlist", Strings{"fs.read", "zrt"});
  const WorkflowRunResult result = run("#a# { -> probe it }", [](const auto& request) {
    if (!has_tool_result(request)) return test::call("probe");
    return test::says("Done.");
  });
  EXPECT_FALSE(ran);
  EXPECT_THAT(runtime::get_agent("a")->state->get("_tool_allowlist").strings(),
              testing::Not(testing::Contains("probe")));
  // A refused call does not fail the run: the model gets a tool result, answers "Done." on its
  // next request, and the agent completes.
  EXPECT_TRUE(result.ok) << result.msg;
}

TEST_F(ZrtRun, ANameIsReclaimedOnlyFromAFinishedWorkflowChild) {
  const auto quiet = [](const auto&) { return test::says("Done."); };
  ASSERT_TRUE(run("#x# { -> a }", quiet).ok);
  zrt_send("x", "primary", "stale");
  ASSERT_TRUE(run("#x# { -> b }", quiet).ok);  // the finished child's name is taken over
  EXPECT_EQ(mailbox_size("x"), 0u);            // and its unread mail does not reach the new one
  // Frees the name so that an agent of another kind can be registered under it.
  runtime::unregister_agent("x");
  const auto employee = runtime::register_agent({.name = "x", .role = runtime::AgentRole::pool});
  // Being done is not enough to give up a name. This agent has the pool role and was not spawned
  // by a workflow, so the run must refuse the name and leave the registered agent in place.
  runtime::set_guarded(employee->status, runtime::AgentStatus::done);
  const WorkflowRunResult taken = run("#x# { -> c }", quiet);
  EXPECT_THAT(taken.msg, HasSubstr("Cannot spawn #x#: agent id 'x' is already in use. Rename the workflow agent."));
  EXPECT_EQ(runtime::get_agent("x"), employee);
}

// The abort is raised from within a's turn, which still ends normally with "Done.". The run has to
// notice the event between steps, so b is never asked, and the stored status must be "cancelled"
// and not "failed".
TEST_F(ZrtRun, ACancelledRunFailsAndStopsBeforeTheNextStep) {
  const Event abort;
  RunOptions options{.abort_event = abort};
  const WorkflowRunResult result = run(
      "#a# { -> x } #b# { -> y }",
      [&](const auto& request) {
        if (is_for(request, "a")) abort.set();
        return test::says("Done.");
      },
      options);
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.msg, StartsWith("ZRT run cancelled: flow.zrt"));
  EXPECT_TRUE(requests_for("b").empty());
  EXPECT_EQ(stored(result)["status"].str(), "cancelled");
}

// Here no event is raised; the only signal is the stored record, changed by someone else during
// a's turn. The run has to look at the store before its next step and must not write its own
// status over the cancelled one.
TEST_F(ZrtRun, ARunCancelledFromOutsideStaysCancelledAndStopsBeforeTheNextStep) {
  const WorkflowRunResult result = run("#a# { -> x } #b# { -> y }", [&](const auto& request) {
    if (is_for(request, "a")) {
      // Marks every stored run, since the model is not told the id of the run it serves. The loop
      // variable hides the fixture's stored() within this block.
      for (const Json& stored : list_runs()) {
        Json marked = stored;
        marked.set("status", "cancelled");
        save_run(marked);
      }
    }
    return test::says("Done.");
  });
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.msg, StartsWith("ZRT run cancelled: flow.zrt"));
  EXPECT_TRUE(requests_for("b").empty());
  EXPECT_EQ(stored(result)["status"].str(), "cancelled");
}

// The run blocks its caller, so it goes to a background thread while the test moves the clock. The
// child hangs in its model call until released, which makes it silent for as long as the test
// needs.
TEST_F(ZrtRun, AChildSilentForFiveMinutesIsStoppedAndTheRunGoesOnNoFurther) {
  const Event asked;
  const Event release;
  const Event done_waiting;
  std::optional<WorkflowRunResult> result;
  const Event finished = run_in_background("zrt-test-run", [&] {
    // Copies of an Event share one state, so set() on the model's copy wakes the wait in the test.
    // Capturing by value also keeps the events usable for a child thread that outlives the run.
    result = run("#a# { -> hang } #b# { -> never }", [asked, release](const auto& request) {
      if (is_for(request, "a")) {
        asked.set();
        release.wait();
      }
      return test::says("Done.");
    });
  });
  // The clock may move only once a is in its model call; earlier steps of the clock would count
  // against a run that is still starting.
  ASSERT_TRUE(asked.wait_for(10s));
  while (!finished.is_set()) {
    // At 60s a step, at least five steps are needed to reach the limit of 300s. The short real
    // wait after each one gives the run's thread time to look at the clock.
    advance_clock(60s);  // each poll of the stall clock sees no sign of life
    finished.wait_for(10ms);
  }
  // Comes only after the run has given up, so the child stays silent for the whole measured time.
  // The blocked thread could not end without it, and the wait that follows would hang.
  release.set();
  runtime::guarded(runtime::get_agent("a")->thread)->wait();  // the stopped child's thread ends before the test
  ASSERT_TRUE(result);
  EXPECT_THAT(result->msg, HasSubstr("#a# stopped: no progress for 300s; cancellation requested."));
  EXPECT_TRUE(runtime::get_agent("a")->abort_event.is_set());
  EXPECT_TRUE(requests_for("b").empty());
}

TEST_F(ZrtRun, FilesThatCannotRunAreReportedAndStored) {
  // The result carries no run id, yet a failed run is stored. The reason is found in its second
  // checkpoint, "read_failed".
  const WorkflowRunResult missing = run_zrt_file("absent.zrt", {});
  EXPECT_THAT(missing.msg, StartsWith("zrt: cannot read 'absent.zrt': "));
  EXPECT_FALSE(missing.run_id);
  ASSERT_EQ(list_runs().size(), 1u);
  EXPECT_EQ(list_runs()[0]["status"].str(), "failed");
  EXPECT_EQ(list_runs()[0]["checkpoints"][1]["label"].str(), "read_failed");

  test::put_file("bad.zrt", "\n\n#a# [in(x {");
  const WorkflowRunResult compiled = compile_zrt_file("bad.zrt");
  EXPECT_EQ(compiled.msg, "zrt: parse error — Unclosed [, expected ] at 6");
  EXPECT_EQ(compiled.diagnostics[0]["code"].str(), "ZRT2011");
  EXPECT_THAT(*compiled.pretty, HasSubstr("  --> bad.zrt:3:5"));
  test::put_file("good.zrt", "#a# { -> x }");
  EXPECT_EQ(compile_zrt_file("good.zrt").msg,
            "ZRT compile OK\n- agent: #a#\n  - task: x\n\n1 tasks · 1 agents\n\n┌ #a# ───────┐\n│ ○ x        │\n"
            "└────────────┘");
  EXPECT_EQ(list_runs().size(), 1u);  // compiling stores nothing

  EXPECT_EQ(status().msg, list_runs()[0]["runId"].str() + "  failed  absent.zrt  events=0");
  EXPECT_EQ(status("zrn-000000000000").msg, "ZRT run not found: zrn-000000000000");
}

// Covers both stages that can stop a run early: an unknown gear fails in parsing, a repeated agent
// name in validation. Each must leave its diagnostics on the run's result, in the same form as
// compiling does.
TEST_F(ZrtRun, ARunThatFailsBeforeItStartsCarriesTheCompileDiagnostics) {
  const auto model = [](const auto&) { return test::says("Done."); };
  const WorkflowRunResult gear = run("#a# { -> x }\n#b:hgih# { -> y }", model);
  EXPECT_THAT(gear.msg, StartsWith("zrt: parse error — Unknown thinking gear 'hgih'"));
  ASSERT_FALSE(gear.diagnostics.empty());
  EXPECT_EQ(gear.diagnostics[0]["code"].str(), "ZRT2002");
  EXPECT_THAT(render_for_model(gear.diagnostics), HasSubstr("flow.zrt:2:1: error: "));
  EXPECT_THAT(render_for_model(gear.diagnostics), HasSubstr("did you mean 'high'?"));
  EXPECT_THAT(gear.pretty.value_or(""), HasSubstr(" 2 | #b:hgih# { -> y }"));

  const WorkflowRunResult invalid = run("#a# { -> x }\n#a# { -> y }", model);
  EXPECT_THAT(invalid.msg, StartsWith("zrt: validation errors:\nroot"));
  ASSERT_FALSE(invalid.diagnostics.empty());
  EXPECT_EQ(invalid.diagnostics[0]["code"].str(), "ZRT3002");
  EXPECT_THAT(invalid.pretty.value_or(""), HasSubstr("--> flow.zrt:2:1"));
  // Requests add up over both runs, so this one check shows that neither asked the model on behalf
  // of a.
  EXPECT_TRUE(requests_for("a").empty());
}

TEST_F(ZrtRun, CompileRefusesWhatTheRunIsSureToRefuse) {
  struct Case {
    std::string source;
    // Depth of the agent that would start the run; the levels in the file count on from it. With a
    // depth of 2, #a# is at level 3 and the #b# inside it at level 4, one too many.
    std::optional<int> caller_depth;
    std::string code;  ///< empty when it compiles
    std::string place;
  };
  // Each code has its pattern. ZRT3102 is a fourth level; a task line beside a nested agent needs
  // a level too, as it runs in a child of its own, so with depth 1 the error already falls on #b#.
  // ZRT3101 is a seventh parallel member. ZRT3103 is a name that two agents would hold at once, in
  // parallel branches or as parent and child; the same name in branches that run one after the
  // other is accepted.
  const std::vector<Case> cases = {
      {"#a# {\n #b# {\n  #c# {\n   #d# { -> x }\n  }\n }\n}", 0, "ZRT3102", "flow.zrt:4:4"},
      {"#a# {\n #b# {\n  #c# { -> x }\n }\n}", 0, "", ""},
      {"#a# {\n #b# {\n  #c# { -> x }\n }\n}", std::nullopt, "", ""},
      {"#a# {\n #b# { -> x }\n}", 2, "ZRT3102", "flow.zrt:2:2"},
      {"#a# {\n #b# {\n  -> x\n  #c# { -> y }\n }\n}", 1, "ZRT3102", "flow.zrt:2:2"},
      {"//\n#a# { } #b# { } #c# { } #d# { } #e# { } #f# { }\n#g# { }\n//", 0, "ZRT3101", "flow.zrt:3:1"},
      {"//\n#p# {\n #x# { -> a }\n}\n#q# {\n #x# { -> b }\n}\n//", 0, "ZRT3103", "flow.zrt:6:2"},
      {"#p# {\n #x# { -> a }\n}\n#q# {\n #x# { -> b }\n}", 0, "", ""},
      {"#x# {\n #x# { -> a }\n}", 0, "ZRT3103", "flow.zrt:2:2"},
      // Declared on one line, each still has its place: the seventh member, the second #x#, the second #a#.
      {"// #a# { } #b# { } #c# { } #d# { } #e# { } #f# { } #g# { } //", 0, "ZRT3101", "flow.zrt:1:52"},
      {"// #p# { #x# { -> a } } #q# { #x# { -> b } } //", 0, "ZRT3103", "flow.zrt:1:31"},
      {"#a# { -> x } #a# { -> y }", 0, "ZRT3002", "flow.zrt:1:14"},
  };
  for (const Case& c : cases) {
    test::put_file("flow.zrt", c.source);
    const WorkflowRunResult compiled = compile_zrt_file("flow.zrt", c.caller_depth);
    if (c.code.empty()) {
      EXPECT_TRUE(compiled.ok) << c.source << "\n" << compiled.msg;
      continue;
    }
    EXPECT_FALSE(compiled.ok) << c.source;
    EXPECT_THAT(compiled.msg, StartsWith("zrt: validation errors:\nroot")) << c.source;
    ASSERT_FALSE(compiled.diagnostics.empty()) << compiled.msg;
    EXPECT_EQ(compiled.diagnostics[0]["code"].str(), c.code) << c.source;
    EXPECT_THAT(render_for_model(compiled.diagnostics), StartsWith(c.place + ": error: ")) << c.source;
  }
  // The limit the compile states is the run's own: three levels run, a fourth is refused before anything runs,
  // with the diagnostics compile gives.
  const auto model = [](const auto&) { return test::says("Done."); };
  // Uses the table by index: entry 1 has three levels and entry 0 has four, so changing the order
  // of the table changes what is run here.
  EXPECT_TRUE(run(cases[1].source, model).ok);
  // The earlier run's requests are still in the list, so the count is taken now and compared
  // afterwards, not expected to be zero.
  const size_t asked = requests_for("a").size();
  const WorkflowRunResult deep = run(cases[0].source, model);
  EXPECT_FALSE(deep.ok);
  EXPECT_THAT(deep.msg, HasSubstr("Cannot spawn #d#: max depth reached."));
  ASSERT_FALSE(deep.diagnostics.empty());
  EXPECT_EQ(deep.diagnostics[0]["code"].str(), "ZRT3102");
  EXPECT_EQ(requests_for("a").size(), asked);
}

// Each name has a mailbox of its own, so filling "full" does not touch "box".
TEST(Mailbox, HoldsTwoHundredAndKeepsOthersMailInOrder) {
  for (int message = 0; message < 200; ++message) ASSERT_TRUE(zrt_send("full", "a", "m"));
  EXPECT_FALSE(zrt_send("full", "a", "one too many"));
  zrt_send("box", "b", "b1");
  zrt_send("box", "b", "b2");
  zrt_send("box", "c", "c1");
  // Asking for c takes its message from behind the two of b and leaves those in order. An empty
  // sender then takes the oldest message from anyone.
  EXPECT_EQ(zrt_receive("box", "c", 0s)->text, "c1");
  EXPECT_EQ(zrt_receive("box", "", 0s)->text, "b1");
  EXPECT_EQ(zrt_receive("box", "", 0s)->text, "b2");
  const TimePoint start = Clock::now();
  // With the box empty, the call has to wait out its whole timeout before it returns nothing.
  EXPECT_FALSE(zrt_receive("box", "", 50ms));
  EXPECT_GE(elapsed_since(start), 50ms);
}

}  // namespace
}  // namespace qorvane::workflow::zrt

namespace qorvane::workflow::zrt {
namespace {

/// The mail tools as the registry calls them, between a parent and its children.
class MailTools : public testing::Test {
 protected:
  MailTools() { register_workflow_tools(); }

  // Calls a tool's handler directly with the caller's id in the context, without a turn or a
  // model. The name must be registered, as the lookup result is used unchecked.
  static Json tool(const std::string& name, const Json& arguments, const std::string& caller) {
    runtime::ToolCtx ctx{.agent_id = caller};
    return runtime::get_registry().get(name)->invoke(arguments, ctx);
  }

  // A parent with two children is the smallest tree that has both permitted edges and a forbidden
  // one, between the siblings a and b.
  const runtime::AgentPtr lead = runtime::register_agent({.name = "lead", .role = runtime::AgentRole::primary});
  const runtime::AgentPtr a =
      runtime::register_agent({.name = "a", .parent_id = "lead", .role = runtime::AgentRole::subagent});
  const runtime::AgentPtr b =
      runtime::register_agent({.name = "b", .parent_id = "lead", .role = runtime::AgentRole::subagent});
};

TEST_F(MailTools, MailTravelsOnlyAlongTheTree) {
  EXPECT_EQ(tool("agent_send", Json::object({{"to", "lead"}, {"message", "hi"}}), "a")["result"].str(),
            "Sent to #lead#.");
  EXPECT_EQ(tool("agent_receive", Json::object({{"from", "a"}}), "lead")["result"].str(), "[a] hi");
  EXPECT_THAT(tool("agent_send", Json::object({{"to", "b"}, {"message", "hi"}}), "a")["error"].str(),
              StartsWith("'b' is not on a tree edge from 'a': only your parent and your own children are reachable. "
                         "A parallel member cannot message another parallel member"));
  EXPECT_EQ(tool("agent_send", Json::object({{"to", "zz"}, {"message", "hi"}}), "a")["error"].str(),
            "no such agent 'zz' — check the [TEAM MANIFEST] for valid names");
  // Fills the box through zrt_send itself, so the next message, sent with the tool, is the first
  // one over the capacity.
  for (size_t message = 0; message < mailbox_capacity; ++message) zrt_send("b", "lead", "m");
  EXPECT_EQ(tool("agent_send", Json::object({{"to", "b"}, {"message", "more"}}), "lead")["error"].str(),
            "mailbox for 'b' is full");
}

// The sender is marked finished and has left no mail, so waiting longer could bring nothing. The
// timeout of 0.05 appears as "0s" because the message gives whole seconds.
TEST_F(MailTools, AReceiveGivesUpOnAFinishedSender) {
  runtime::mark_agent_finished("b", "done");
  const Json gave_up = tool("agent_receive", Json::object({{"from", "b"}, {"timeout", 0.05}}), "a");
  EXPECT_EQ(gave_up["error"].str(),
            "agent_receive gave up after 0s waiting for #b# (no message, and the sender is no "
            "longer making progress).");
}

TEST_F(MailTools, ReturnedValuesReplaceEachOtherOnTheAgentsState) {
  EXPECT_EQ(tool("agent_return", Json::object({{"value", Json::object({{"report", "out.md"}})}}), "a")["result"].str(),
            "Outputs submitted. Continue the remaining workflow steps.");
  // The second call replaces the first value entirely. It is kept on the agent's state as JSON
  // text, with the non-ASCII letters written as they are and not as escapes.
  tool("agent_return", Json::object({{"value", Json::object({{"report", "ünï.md"}})}}), "a");
  EXPECT_EQ(a->state->text("_zrt_return"), R"j({"report": "ünï.md"})j");
  EXPECT_EQ(tool("agent_return", Json::object({{"value", 3}}), "")["error"].str(),
            "agent_return is only meaningful inside a ZRT workflow");
  EXPECT_EQ(tool("agent_return", Json::object({{"value", ""}}), "a")["error"].str(), "missing 'value'");
}

}  // namespace
}  // namespace qorvane::workflow::zrt
