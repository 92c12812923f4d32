/*
 * Runs whole graphs against a scripted model and checks the answer text, the stored run record and
 * the requests made. Each test writes its node files and a .zrn graph into the sandbox, wraps a
 * model function with options(), and calls run_zrn_file or resume_zrn_run. The prompts are built
 * by the real engine; the backend call is replaced, and it notes each main-loop request in the
 * shared Seen record before the model function answers. Crashes are imitated by rewriting stored
 * records, not by killing a process.
 */
#include <gmock/gmock.h>

#include <mutex>
#include <set>

#include "base/git.hpp"
#include "runtime/agents.hpp"
#include "support/sandbox.hpp"
#include "support/scripted_turn.hpp"
#include "workflow/review_graph.hpp"
#include "workflow/store/run_store.hpp"
#include "workflow/zrn/runner.hpp"
#include "workflow/zrt/tools.hpp"

namespace qorvane::workflow::zrn {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Tells the agents apart by the sentence in the prompt that names them, so model scripts and
// request counts depend on that wording. The closing # keeps agent a from matching a longer name
// such as ab.
bool is_for(const gateway::ChatRequest& request, std::string_view agent) {
  return contains(test::thread_text(request), fmt::format("You are #{}#", agent));
}

/// Runs graphs under the primary agent, against a model that the test writes. Each node file holds
/// one agent named after the node.
class ZrnRun : public testing::Test {
 protected:
  using Model = std::function<gateway::ChatResult(const gateway::ChatRequest&)>;

  ZrnRun() {
    foundation::set_runtime_config("loop_delay", 0);
    foundation::set_runtime_config("dynamic_context", false);
    zrt::register_workflow_tools();
  }

  // The doubled braces are fmt escapes: agent_file("a") writes #a# { -> Do the work } to a.zrt.
  void agent_file(const std::string& name, const std::string& body = "-> Do the work") {
    test::put_file(name + ".zrt", fmt::format("#{}# {{ {} }}", name, body));
  }
  /// `fan.zrn`: #p# fans out to #a# and #b#, which #j# joins.
  void fan_out_and_join() {
    for (const char* name : {"p", "a", "b", "j"}) agent_file(name);
    test::put_file("fan.zrn",
                   "(p.zrt)#p# (a.zrt)#a# (b.zrt)#b# (j.zrt)#j# { join: \"all\" }\n"
                   "#p# => #a# #p# => #b# #a# -> #j# #b# -> #j#");
  }

  ZrnRunOptions options(Model model) {
    ZrnRunOptions options;
    options.deps = std::make_shared<const runtime::LoopDeps>(
        runtime::LoopDeps{.generate_prompt = engine::generate_cli_prop_template,
                          .call_backend =
                              [seen = seen, model](const gateway::ChatRequest& request) {
                                // Requests of other kinds get an empty result and are not
                                // recorded, so the request counts cover main-loop turns alone.
                                if (request.task_kind != gateway::main_loop_task) return gateway::ChatResult();
                                {
                                  // The lock ends before the model is called: nodes of one batch
                                  // may ask at the same time, and a model that blocks would
                                  // otherwise hold up every reader of the record.
                                  const std::lock_guard lock(seen->mutex);
                                  seen->requests.push_back(request);
                                }
                                return model(request);
                              },
                          .console = tui::Console::silent()});
    options.parent_id = "primary";
    options.on_events = [seen = seen](const Json::Array& more) {
      const std::lock_guard lock(seen->mutex);
      for (const Json& event : more) seen->events.push_back(event);
    };
    return options;
  }

  size_t requests_for(std::string_view agent) {
    const std::lock_guard lock(seen->mutex);
    return std::ranges::count_if(seen->requests, [&](const auto& request) { return is_for(request, agent); });
  }

  // A run without an id or a record reads as null JSON, so the expectations on it fail instead of
  // dereferencing an empty optional.
  static Json stored(const ZrnResult& result) { return load_run(result.run_id.value_or("")).value_or(Json()); }
  static Strings labels(const Json& run) {
    Strings out;
    for (const Json& checkpoint : run["checkpoints"].items()) out.push_back(checkpoint["label"].str());
    return out;
  }

  const runtime::AgentPtr primary = runtime::register_agent({.name = "primary", .role = runtime::AgentRole::primary});
  // Copies of an Event share one signal: a test hands a copy to the run as abort_event and sets
  // this one from inside the model.
  Event stopping_event;
  /// What the model and the event callback saw. A node that timed out runs on beside the test, so its
  /// callbacks share this rather than the fixture.
  struct Seen {
    std::mutex mutex;
    std::vector<gateway::ChatRequest> requests;
    Json::Array events;
  };
  const std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

// The first review fails, which sends the graph through #fix# and back to #review#; the second
// passes and leads to the manual #ship#. So reviews ends at 2 and the count of the edge
// fix->review at 1.
TEST_F(ZrnRun, LoopsOnAFailedReviewPausesAtTheManualNodeAndResumes) {
  for (const char* name : {"plan", "build", "fix", "ship"}) agent_file(name);
  agent_file("review", "-> Review the build and end with #RESULT: PASS# or #RESULT: FAIL#");
  test::put_file("flow.zrn", test::review_graph);
  int reviews = 0;
  const auto model = [&](const gateway::ChatRequest& request) {
    if (is_for(request, "review"))
      return test::says(++reviews == 1 ? "Broken. #RESULT: FAIL#" : "Good. #RESULT: PASS#");
    return test::says("Done.");
  };
  const ZrnResult paused = run_zrn_file("flow.zrn", options(model));
  ASSERT_TRUE(paused.paused) << paused.msg;
  EXPECT_EQ(paused.msg,
            fmt::format("ZRN run paused at manual node #ship# (ship.zrt).\nResume with: /zrn resume {} PASS",
                        *paused.run_id));
  EXPECT_EQ(reviews, 2);
  Json run = stored(paused);
  EXPECT_EQ(run["status"], Json("paused"));
  EXPECT_EQ(run["loopCounts"]["fix->review"], Json(1));
  EXPECT_EQ(run["nodeOutputs"]["review"]["verdict"], Json("PASS"));
  EXPECT_EQ(requests_for("ship"), 0);

  // The verdict is given in lower case and still accepted. Finishing the run makes it final, so
  // the second resume further down is refused with the status it found.
  const ZrnResult done = resume_zrn_run(*paused.run_id, options(model), "pass");
  ASSERT_TRUE(done.ok) << done.msg;
  EXPECT_THAT(done.msg, testing::EndsWith("Path: #plan# -> #build# -> #review# -> #fix# -> #review# -> #ship#"));
  run = stored(done);
  EXPECT_EQ(run["status"], Json("completed"));
  EXPECT_THAT(labels(run), testing::IsSupersetOf({"interrupt", "interrupt_resumed", "run_resumed", "run_completed"}));
  EXPECT_EQ(resume_zrn_run(*paused.run_id, options(model)).msg,
            fmt::format("ZRN run {} is completed, not paused; only a paused, interrupted, or crashed run can be "
                        "resumed.",
                        *paused.run_id));
}

TEST_F(ZrnRun, AResumeThatFindsItsNodeGoneLeavesTheRunPaused) {
  agent_file("a");
  agent_file("gate");
  const std::string graph = "(a.zrt)#a# !(gate.zrt)#gate# #a# -> #gate#";
  test::put_file("gate.zrn", graph);
  const auto model = [](const auto&) { return test::says("Done."); };
  const ZrnResult paused = run_zrn_file("gate.zrn", options(model));
  ASSERT_TRUE(paused.paused) << paused.msg;
  // Resuming reads the graph from disk again, so removing #gate# here is noticed. The refusal must
  // leave the status at paused, or the resume after the file is restored could not work.
  test::put_file("gate.zrn", "(a.zrt)#a#");
  EXPECT_EQ(resume_zrn_run(*paused.run_id, options(model)).msg,
            fmt::format("ZRN run {} paused at node #gate#, but that node no longer exists in the source file. Update "
                        "the .zrn file or cancel the run.",
                        *paused.run_id));
  EXPECT_EQ(stored(paused)["status"], Json("paused"));
  test::put_file("gate.zrn", graph);
  EXPECT_TRUE(resume_zrn_run(*paused.run_id, options(model), "approved").ok);
  EXPECT_EQ(stored(paused)["nodeOutputs"]["gate"]["verdict"], Json("APPROVED"));
}

TEST_F(ZrnRun, AVerdictNoEdgeTakesLeavesTheGatePausedAndNamesItsConditions) {
  for (const char* name : {"a", "gate", "ship", "fix"}) agent_file(name);
  // Both edges out of #gate# carry a condition, so a verdict must match one of them: PASS matches
  // neither, APPROVED leads to #ship#.
  test::put_file("gate.zrn",
                 "(a.zrt)#a# !(gate.zrt)#gate# (ship.zrt)#ship# (fix.zrt)#fix#\n#a# -> #gate#\n"
                 "#gate# -> { on: APPROVED } #ship#\n#gate# -> { on: FAIL } #fix#");
  const auto model = [](const auto&) { return test::says("Done."); };
  const ZrnResult paused = run_zrn_file("gate.zrn", options(model));
  ASSERT_TRUE(paused.paused) << paused.msg;
  const std::string id = *paused.run_id;
  const std::string conditions = "Edges out of #gate#: on: APPROVED -> #ship#, on: FAIL -> #fix#";
  EXPECT_EQ(paused.msg, fmt::format("ZRN run paused at manual node #gate# (gate.zrt).\nResume with: /zrn resume {} "
                                    "APPROVED\n{}",
                                    id, conditions));
  // Kept whole, so that the comparison after the refusal covers every field of the record and not
  // the status alone.
  const Json before = stored(paused);

  const ZrnResult refused = resume_zrn_run(id, options(model), "PASS");
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.paused);
  EXPECT_EQ(refused.msg, fmt::format("ZRN stopped at #gate#: verdict 'PASS' matched no outgoing edge.\nNothing was "
                                     "recorded: run {0} stays paused at #gate#.\nResume with: /zrn resume {0} "
                                     "APPROVED\n{1}",
                                     id, conditions));
  EXPECT_EQ(stored(paused), before);

  const ZrnResult done = resume_zrn_run(id, options(model), "approved");
  ASSERT_TRUE(done.ok) << done.msg;
  EXPECT_EQ(stored(done)["history"].strings(), (Strings{"a", "gate", "ship"}));
}

TEST_F(ZrnRun, AnInterruptPausesTheRunWithTheNodeQueuedFirst) {
  agent_file("a");
  agent_file("b");
  test::put_file("ab.zrn", "(a.zrt)#a# (b.zrt)#b# #a# -> #b#");
  // The stop is signalled while #a# is being answered, so the run has to halt between its start
  // and its end, with work left in the ready list. The resume gets fresh options without the abort
  // event, which stays set.
  ZrnRunOptions stopping = options([&](const gateway::ChatRequest& request) {
    if (is_for(request, "a")) stopping_event.set();
    return test::says("Done.");
  });
  stopping.abort_event = stopping_event;
  const ZrnResult interrupted = run_zrn_file("ab.zrn", stopping);
  EXPECT_TRUE(interrupted.cancelled);
  EXPECT_THAT(interrupted.msg, HasSubstr("interrupted by the user"));
  const Json run = stored(interrupted);
  EXPECT_EQ(run["status"], Json("paused"));
  ASSERT_FALSE(run["ready"].empty());
  const ZrnResult resumed =
      resume_zrn_run(*interrupted.run_id, options([](const auto&) { return test::says("Done."); }));
  ASSERT_TRUE(resumed.ok) << resumed.msg;
  EXPECT_THAT(resumed.msg, HasSubstr("Path: #a# -> #b#"));
}

// #p# opens eight branches, and a batch takes at most six nodes, so the frontier sizes are 1 for
// #p#, 6 and 2 for the branches, and 1 for #j#. With join all, #j# waits for the eight edges and
// runs once rather than once per edge.
TEST_F(ZrnRun, FanOutRunsInBatchesOfSixAndTheJoinOnce) {
  std::string source = "(p.zrt)#p# (j.zrt)#j# { join: \"all\" }\n";
  agent_file("p");
  agent_file("j");
  for (int i = 1; i <= 8; ++i) {
    agent_file(fmt::format("x{}", i));
    source += fmt::format("(x{0}.zrt)#x{0}# #p# => #x{0}# #x{0}# -> #j#\n", i);
  }
  test::put_file("fan.zrn", source);
  const ZrnResult result = run_zrn_file("fan.zrn", options([](const auto&) { return test::says("Done."); }));
  ASSERT_TRUE(result.ok) << result.msg;
  const Json run = stored(result);
  std::vector<size_t> batches;
  for (const Json& checkpoint : run["checkpoints"].items()) {
    if (checkpoint["label"].str() == "frontier_inflight") batches.push_back(checkpoint["payload"]["nodes"].size());
  }
  EXPECT_THAT(batches, testing::ElementsAre(1, 6, 2, 1));
  EXPECT_EQ(std::ranges::count(run["history"].strings(), "j"), 1);
  EXPECT_EQ(requests_for("j"), 1);
}

// Lets the graph finish once while copying its record at the moment the first result of the batch
// [a, b] is reported, then puts that copy back as if the process had died there. Requests of both
// passes add up in the same record: #a# stays at 1 and #b# reaches 2.
TEST_F(ZrnRun, ACrashInsideABatchRunsAgainOnlyTheNodesWhoseResultsWereNotStored) {
  fan_out_and_join();
  std::optional<Json> at_the_crash;
  std::vector<Json> nodes_at_the_crash;
  ZrnRunOptions crashing = options([](const auto&) { return test::says("Done."); });
  // Replaces the fixture's callback, so no events of this first pass reach the shared record;
  // requests are still noted by the backend.
  crashing.on_events = [&](const Json::Array& events) {
    for (const Json& event : events) {
      if (event["type"] == "node_completed" && event["node"] == "a" && !at_the_crash) {
        at_the_crash = load_run(event["runId"].str());
        for (const Json& run : live_runs()) {
          if (run["kind"] == Json("zrt")) nodes_at_the_crash.push_back(run);
        }
      }
    }
  };
  ASSERT_TRUE(run_zrn_file("fan.zrn", crashing).ok);
  ASSERT_TRUE(at_the_crash);
  // What the file held when the process died after the first result of the batch [a, b].
  Json crashed = *at_the_crash;
  // The copied record names an owner that is still alive, the test itself; pid 0 stands for a
  // process that is gone.
  crashed.slot("owner").set("pid", 0);
  save_run(crashed);
  // The run of #b# was still going then: the kill left it "running".
  for (Json node : nodes_at_the_crash) {
    if (node["node"] != Json("b")) continue;
    node.set("status", "running");
    node.slot("owner").set("pid", 0);
    save_run(node);
  }
  const ZrnResult resumed =
      resume_zrn_run(crashed["runId"].str(), options([](const auto&) { return test::says("Done."); }));
  ASSERT_TRUE(resumed.ok) << resumed.msg;
  EXPECT_THAT(load_run(crashed["runId"].str()).value_or(Json())["history"].strings(),
              testing::UnorderedElementsAre("p", "a", "b", "j"));
  // The node runs of the batch that died with it ended when the graph resumed; none reads as running.
  size_t interrupted = 0;
  for (const Json& child : list_runs()) {
    if (child["kind"].str() != "zrt") continue;
    EXPECT_EQ(child["parentRun"], crashed["runId"]) << child.dump();
    EXPECT_NE(shown_status(child), "running") << child.dump();
    interrupted += child["status"].str() == "interrupted" ? 1 : 0;
  }
  // Exactly the one abandoned run of #b# ends as interrupted; its second run is a new record.
  EXPECT_EQ(interrupted, 1u);
  EXPECT_EQ(requests_for("a"), 1);
  EXPECT_EQ(requests_for("b"), 2);
}

// Covers both ends of a run. The untouched record still owes all four nodes, the finished one
// none, so the resumes cost 4 and 0 requests, yet both end as completed with the same set of nodes
// in their history.
TEST_F(ZrnRun, AKillBeforeTheFirstStepOrAfterTheLastLeavesARunThatResumesToItsEnd) {
  fan_out_and_join();
  const auto done = [](const auto&) { return test::says("Done."); };
  // Killed once the record was made, before anything else of it was stored.
  const Json unstarted = new_run("zrn", "fan.zrn", Json::object());
  // Killed after the last node's result was stored, before the end of the run was.
  Json finished = stored(run_zrn_file("fan.zrn", options(done)));
  finished.set("status", "running");
  finished.set("ready", Json::array());
  finished.slot("owner").set("pid", 0);
  save_run(finished);
  const size_t asked = seen->requests.size();
  for (const auto& [run, requests] : {std::pair{unstarted, 4u}, std::pair{finished, 0u}}) {
    // Counted per resume, since the record already holds the four requests of the first full run.
    const size_t before = seen->requests.size();
    const ZrnResult resumed = resume_zrn_run(run["runId"].str(), options(done));
    EXPECT_THAT(resumed.msg, StartsWith("ZRN run completed: fan.zrn"));
    const Json now = load_run(run["runId"].str()).value_or(Json());
    EXPECT_EQ(now["status"].str(), "completed");
    EXPECT_THAT(now["history"].strings(), testing::UnorderedElementsAre("p", "a", "b", "j"));
    EXPECT_EQ(seen->requests.size() - before, requests);
  }
  EXPECT_EQ(asked, 4u);
}

TEST_F(ZrnRun, ACancelledRunStaysCancelledAndStopsAtItsNextBatch) {
  agent_file("a");
  agent_file("b");
  test::put_file("ab.zrn", "(a.zrt)#a# (b.zrt)#b# #a# -> #b#");
  // Cancels the run from inside its own first turn. The turn of #a# is still answered, but the
  // cancellation is noticed before #b# starts, so #b# is never asked and the end of the run does
  // not overwrite the cancelled status.
  const ZrnResult result = run_zrn_file("ab.zrn", options([&](const gateway::ChatRequest&) {
                                          for (const Json& run : list_runs()) {
                                            if (run["kind"].str() == "zrn") cancel(run["runId"].str());
                                          }
                                          return test::says("Done.");
                                        }));
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.msg, HasSubstr("was cancelled"));
  EXPECT_EQ(requests_for("b"), 0);
  EXPECT_EQ(stored(result)["status"], Json("cancelled"));
  EXPECT_THAT(resume_zrn_run(*result.run_id, options(nullptr)).msg, HasSubstr("is cancelled, not paused"));
}

// One run shows two kinds of failure: the edge out of #a# has no condition, so it is followed even
// after FAIL, and #b# then ends without the file it declared. The run as a whole is stored as
// failed.
TEST_F(ZrnRun, UnhandledFailuresAndContracts) {
  agent_file("a", "-> Do it and end with #RESULT: PASS# or #RESULT: FAIL#");
  agent_file("b");
  test::put_file("ab.zrn", "(a.zrt)#a# (b.zrt)#b# [out(report: file)] #a# -> #b#");
  // The task text names both markers; only the reply's own FAIL counts.
  const ZrnResult result = run_zrn_file("ab.zrn", options([](const gateway::ChatRequest& request) {
                                          return test::says(is_for(request, "a") ? "#RESULT: FAIL#" : "Done.");
                                        }));
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.msg, StartsWith("[#a# -> FAIL]"));
  EXPECT_THAT(result.msg, HasSubstr("[#b# -> CONTRACT_ERROR]\nZRN node #b# (b.zrt) finished without honouring its "
                                    "output contract: missing declared output(s): report.\nDeclared: out(report)."));
  EXPECT_EQ(stored(result)["status"], Json("failed"));
}

TEST_F(ZrnRun, ANodeWhoseFileDoesNotCompileSaysWhereAsCompilingItWould) {
  // The misspelt gear stands in the second line at column 1, which the message has to give as
  // gear.zrt:2:1, with the nearest known gear as a note.
  test::put_file("gear.zrt", "#a# { -> first }\n#b:hgih# { -> then }\n");
  agent_file("b");
  test::put_file("flow.zrn", "(gear.zrt)#g# (b.zrt)#b# #g# -> #b#");
  const ZrnResult result = run_zrn_file("flow.zrn", options([](const auto&) { return test::says("Done."); }));
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.msg, HasSubstr("[#g# -> FAIL]\nzrt: parse error — Unknown thinking gear 'hgih'"));
  EXPECT_THAT(result.msg, HasSubstr("gear.zrt:2:1: error: Unknown thinking gear 'hgih'"));
  EXPECT_THAT(result.msg, HasSubstr("[ZRT2002]\n  note: did you mean 'high'?"));
}

TEST_F(ZrnRun, ATimedOutNodeIsNotRetried) {
  agent_file("n");
  // Retries are allowed, so the single attempt found at the end shows that a timeout does not use
  // them.
  test::put_file("slow.zrn", "(n.zrt)#n# { retry: 2, timeout: \"1s\" }");
  // The timed-out call goes on beside the test, so it holds its own handles.
  const Event release;
  const auto calls = std::make_shared<std::atomic<int>>(0);
  const ZrnResult result = run_zrn_file("slow.zrn", options([=](const gateway::ChatRequest&) {
                                          ++*calls;
                                          // Blocks well past the one-second limit. The bound of 30
                                          // seconds lets the abandoned call end even if the test
                                          // stops before it sets the event.
                                          release.wait_for(30s);
                                          return test::says("late");
                                        }));
  release.set();
  EXPECT_THAT(result.msg, HasSubstr("\n\n[#n# -> FAIL]\nZRN node #n# timed out after 1s."));
  // Each attempt is a run of the node's file, which says that it started and, abandoned or not, how it ended. On a
  // busy machine the one attempt may not have reached the model by the time its second ran out.
  const auto attempts = [&] {
    std::set<std::string> started, ended;
    const std::lock_guard lock(seen->mutex);
    for (const Json& event : seen->events) {
      const std::string run = event["runId"].str(), type = event["type"].str();
      // Keeps to runs of node files, by their id prefix, and to events about a whole run; each
      // such event that is not the start counts as its end.
      if (!run.starts_with("zrt-") || !type.starts_with("workflow_")) continue;
      (type == "workflow_started" ? started : ended).insert(run);
    }
    return std::pair(started, ended);
  };
  // The abandoned attempt ends by itself.
  EXPECT_TRUE(test::eventually([&] {
    const auto [started, ended] = attempts();
    return !started.empty() && started == ended;
  }));
  EXPECT_EQ(attempts().first.size(), 1U);
  EXPECT_LE(*calls, 1);
}

// The cached answer serves as long as the working tree is the same. The second run therefore adds
// no request, while a new file that the node does not mention brings a second one.
TEST_F(ZrnRun, ACachedNodeAsksTheModelOnceInARepository) {
  ASSERT_TRUE(run_git(".", {"init", "-q"}).ok);
  run_git(".", {"config", "user.email", "t@example.invalid"});
  run_git(".", {"config", "user.name", "T"});
  agent_file("c");
  test::put_file("cache.zrn", "(c.zrt)#c# { cache: \"1h\" }");
  run_git(".", {"add", "-A"});
  ASSERT_TRUE(run_git(".", {"commit", "-qm", "start"}).ok);
  const auto model = [](const auto&) { return test::says("Done."); };
  ASSERT_TRUE(run_zrn_file("cache.zrn", options(model)).ok);
  ASSERT_TRUE(run_zrn_file("cache.zrn", options(model)).ok);
  EXPECT_EQ(requests_for("c"), 1);
  test::put_file("other.txt", "changed");
  ASSERT_TRUE(run_zrn_file("cache.zrn", options(model)).ok);
  EXPECT_EQ(requests_for("c"), 2);
}

// An empty std::function throws when called, so a null model fits cases that must end before a
// node is asked.
TEST_F(ZrnRun, RefusalsBeforeAnyRecord) {
  // Only topic is named as missing, because depth brings the default 3.
  test::put_file("in.zrn", "@graph [in(topic, depth = 3)] (a.zrt)#a#");
  EXPECT_EQ(run_zrn_file("in.zrn", options(nullptr)).msg,
            "zrn: missing required graph input(s): topic.\n@graph declares them in in(...); supply a value for each "
            "when starting the run.");
  test::put_file("tool.zrn", "(tool:fetch)#f#");
  EXPECT_THAT(run_zrn_file("tool.zrn", options(nullptr)).msg,
              StartsWith("zrn: this graph cannot run here: #f# bind tools"));
  // Has to come before the empty graph, which is accepted and runs.
  EXPECT_TRUE(list_runs().empty());
  test::put_file("empty.zrn", "");
  const ZrnResult empty = run_zrn_file("empty.zrn", options(nullptr));
  EXPECT_TRUE(empty.ok);
  EXPECT_THAT(empty.msg, testing::EndsWith("Path: "));
}

}  // namespace
}  // namespace qorvane::workflow::zrn
