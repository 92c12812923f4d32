/*
 * Runs the prompt lab's regression test against a scripted model and checks the requests it
 * receives and the records it leaves. Each case takes three calls in a fixed order: the reply
 * without the patch, the reply with it, then a verdict on both. The run goes on after start_test
 * returns, so a test waits on its finished handle before it looks at requests, patches or console
 * text. A verdict moves the patch and its branch forward, while a failed call leaves the patch a
 * draft and marks the branch as failed.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "base/text.hpp"
#include "labs/prompt/store.hpp"
#include "labs/prompt/workers.hpp"
#include "support/sandbox.hpp"
#include "tui/console.hpp"

namespace qorvane::labs::prompt_lab {
namespace {

/// A model that answers from a script and remembers what it was asked.
struct ScriptedModel {
  // Guards both queues during backend calls. The tests read requests without it, which holds only
  // because they wait for the run to finish first.
  std::mutex mutex;
  // Handed out front first, one per call. There must be a reply for every expected call, because
  // front() on an empty deque is undefined.
  std::deque<gateway::ChatResult> replies;
  std::vector<gateway::ChatRequest> requests;

  // The backend callback keeps a pointer to this object, so the model must outlive any run started
  // with the host.
  Host host() {
    auto deps = std::make_shared<runtime::LoopDeps>();
    deps->console = console;
    // Has the overlay slot and three ordinary ones, so a test can tell a filled slot from one left
    // in place.
    deps->generate_prompt = [] {
      return std::string("Base prompt.\n{{promptOpt}}\nI am {{agentName}} at depth {{depth}} in {{currentPath}}.");
    };
    deps->call_backend = [this](const gateway::ChatRequest& request) {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      gateway::ChatResult next = replies.front();
      replies.pop_front();
      return next;
    };
    return {.deps = deps};
  }
  std::shared_ptr<tui::Console> console = tui::Console::capturing({.width = 200});
};

gateway::ChatResult reply(std::string text) { return {.reply = std::move(text)}; }

// Captures an incident first because a patch is drafted onto a branch. Its two cases make a full
// run six calls long.
std::string two_case_patch() {
  const Json branch = capture_incident("too wordy", nullptr, nullptr, "");
  const Json tests = Json::array({Json::object({{"name", "a"}, {"input", "hello"}, {"expected", "short"}}),
                                  Json::object({{"name", "b"}, {"input", "explain"}, {"expected", "short"}})});
  return draft_patch(branch["id"].str(), "Brief", "Answer in one sentence.", "", "", tests)["id"].str();
}

TEST(PromptLabReplay, ThreeCallsPerCaseDecideTheTest) {
  const std::string id = two_case_patch();
  ScriptedModel model;
  for (int i = 0; i < 2; ++i) {
    model.replies.push_back(reply("A long reply."));
    model.replies.push_back(reply("Short."));
    // The verdict is wrapped in prose and a code fence, so the run also has to dig the JSON out.
    model.replies.push_back(reply("Verdict:\n```json\n{\"baseline_passed\": false, \"candidate_passed\": true}\n```"));
  }
  const TestStart started = start_test(id, model.host());
  ASSERT_TRUE(started.outcome.ok) << started.outcome.message;
  ASSERT_TRUE(started.finished.wait_for(Seconds(10)));

  // Two cases at three calls each give 6. Indexes 0, 1 and 2 are the first case's baseline,
  // candidate and verdict calls.
  ASSERT_EQ(model.requests.size(), 6u);
  EXPECT_FALSE(model.requests[0].tools_enabled);
  EXPECT_FALSE(contains(model.requests[0].system_prompt, "Answer in one sentence."));
  EXPECT_FALSE(contains(model.requests[0].system_prompt, "{{"));
  // Rendered as the agent's own steps are, not with its slots left blank.
  EXPECT_TRUE(contains(model.requests[0].system_prompt, "I am Qorvane CLI at depth 0 in " + current_dir().native()));
  EXPECT_TRUE(contains(model.requests[1].system_prompt, "<prompt_lab_patch id=\"" + id + "\">"));
  EXPECT_TRUE(contains(model.requests[2].message, "\"candidate_reply\": \"Short.\""));

  // Both verdicts say the baseline failed and the candidate passed, hence 2/2, 0/2 and two
  // improved cases.
  const std::string report = "Candidate passed 2/2 cases; baseline passed 0/2; improved cases: 2.";
  const Json patch = read_patch(id);
  EXPECT_EQ(patch["status"].str(), "TESTED");
  EXPECT_EQ(patch["test_runs"][0]["report"].str(), report);
  EXPECT_EQ(patch["test_runs"][0]["cases"][1]["candidate_reply"].str(), "Short.");
  EXPECT_EQ(read_branch(patch["branch_id"].str())["status"].str(), "READY");
  EXPECT_TRUE(contains(model.console->captured(), "Prompt Lab test " + id + ": " + report));
  // Activation needs no override here, because the run has recorded a pass.
  EXPECT_TRUE(activate_patch(id).ok);
}

TEST(PromptLabReplay, AFailedCallEndsTheRunEvenWhenItCarriesText) {
  const std::string id = two_case_patch();
  ScriptedModel model;
  // The only scripted reply. The error flag must win over the text, or the run would take it for
  // an answer and ask for a second reply that is not there.
  model.replies.push_back({.reply = "Rate limit reached", .error = true});
  const TestStart started = start_test(id, model.host());
  ASSERT_TRUE(started.finished.wait_for(Seconds(10)));
  EXPECT_EQ(model.requests.size(), 1u);
  const Json patch = read_patch(id);
  // The failure is noted on the branch alone: the patch keeps its status and gains no test run.
  EXPECT_EQ(patch["status"].str(), "DRAFT");
  EXPECT_TRUE(patch["test_runs"].empty());
  const Json branch = read_branch(patch["branch_id"].str());
  EXPECT_EQ(branch["status"].str(), "FAILED");
  EXPECT_EQ(branch["notes"][0]["kind"].str(), "test-error");
  EXPECT_EQ(branch["notes"][0]["content"].str(), "Regression test failed: Rate limit reached");
  EXPECT_TRUE(contains(model.console->captured(), "Prompt Lab test " + id + " failed: Rate limit reached"));
}

TEST(PromptLabReplay, RefusedBeforeAnyCall) {
  // The temporary model is gone after this statement, which works only because the start is
  // refused before any call is made.
  EXPECT_EQ(start_test("patch-none", ScriptedModel().host()).outcome.message, "Patch patch-none not found.");
  const Json branch = capture_incident("x", nullptr, nullptr, "");
  // Null tests make a patch with no cases, so there is nothing to replay.
  const std::string bare = draft_patch(branch["id"].str(), "", "Rule.", "", "", nullptr)["id"].str();
  EXPECT_EQ(start_test(bare, ScriptedModel().host()).outcome.message,
            "The candidate has no regression cases. Refine it before testing.");
}

TEST(PromptLabReplay, VerdictParsing) {
  // The number 1 counts as true, and the absent baseline_passed counts as false.
  const Verdict prose = parse_verdict("I think {\"candidate_passed\": 1, \"reason\": \"ok\"} overall");
  EXPECT_TRUE(prose.candidate_passed);
  EXPECT_FALSE(prose.baseline_passed);
  EXPECT_EQ(prose.reason, "ok");
  // The string "false" must read as false, although it is a non-empty string.
  const Verdict strings = parse_verdict(R"({"baseline_passed": "false", "candidate_passed": "true"})");
  EXPECT_FALSE(strings.baseline_passed);
  EXPECT_TRUE(strings.candidate_passed);
  // Two objects in one reply are ambiguous, so neither is picked.
  EXPECT_THROW(parse_verdict(R"({"candidate_passed": true} and {"baseline_passed": true})"), ValueError);
  EXPECT_THROW(parse_verdict("no json"), ValueError);
}

TEST(PromptLabReplay, TheOverlaySlotIsFilledOrAppended) {
  // Slots with no value here, such as {{tools}}, become empty, which leaves the two spaces before
  // /p.
  EXPECT_EQ(render_with_section("A {{promptOpt}} B {{tools}} {{currentPath}}", "[X]", "/p"), "A [X] B  /p");
  // Without a slot the section goes at the end after one blank line, and an empty section leaves
  // the prompt as it was.
  EXPECT_EQ(render_with_section("A\n", "[X]", "/p"), "A\n\n[X]");
  EXPECT_EQ(render_with_section("A\n", "", "/p"), "A\n");
}

}  // namespace
}  // namespace qorvane::labs::prompt_lab
