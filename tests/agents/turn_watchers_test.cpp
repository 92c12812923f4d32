/*
 * Runs whole scripted turns with the critic, intent and auto-pilot helpers attached and checks
 * which request carries their output. The fixture splits model calls by task kind: main-loop
 * requests follow the turn's script, and the others are recorded and answered from replies.
 * Watchers work on their own threads, so each request first waits until they are idle, which makes
 * step numbers exact. Tests set their replies and settings, call work, then look at requests,
 * asked and shown.
 */
#include "agents/supervision/turn_watchers.hpp"

#include <map>

#include "agents/supervision/auto_pilot.hpp"
#include "base/locked.hpp"
#include "base/thread.hpp"
#include "support/scripted_turn.hpp"

namespace qorvane::agents::supervision {
namespace {

using foundation::set_runtime_config;
using test::journal_records;
using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

constexpr const char* task = "Add a CSV export to the report page and keep the old API";
// R1 quotes the task above, while R2 quotes words that are not in it and must vanish. The question
// that needs evidence goes to the agent to look up; the other one is what gets put to the user.
constexpr const char* spec =
    R"({"goal": "Export reports", "branch_path": ["modify", "one-off"], "split_path": ["single"],
    "requirements": [{"id": "R1", "text": "Write CSV", "anchor": "a CSV export"},
                     {"id": "R2", "text": "Use Rust", "anchor": "written in Rust"}],
    "open_questions": [{"q": "Where is the page?", "needs": "Evidence"}, {"q": "Which columns?"}],
    "task_breakdown": ["Find the page", "Write the export"]})";
constexpr const char* scope_error = R"({"severity": "scope_error", "divergences": [{"what": "edits the API"}]})";

std::vector<Path> threads() {
  wait_for_background_threads();
  // On Linux this folder has one entry per live thread of the process.
  return list_dir("/proc/self/task");
}

/// Whether a watcher's thread is at work. A thread that its asker made itself bears the program's name until it
/// takes its own.
bool watchers_are_busy(const std::vector<Path>& earlier_threads) {
  // The kernel ends this name with a newline, so as a prefix it matches that whole name and no
  // longer one.
  const std::string unnamed = read_bytes("/proc/self/comm");
  return std::ranges::any_of(threads(), [&](const Path& thread) {
    // A thread may end between the listing and this read. Its name then reads as empty, matches no
    // prefix and counts as idle.
    return !has_item(earlier_threads, thread) &&
           starts_with_any(read_text(thread / "comm").value_or(""), {"critic", "intent", unnamed});
  });
}

class Watchers : public test::ScriptedTurn {
 protected:
  Watchers() {
    set_runtime_config("mem_extract_on_idle", false);  // its thread would outlive this fixture
    engine::seams().observers.emplace_back(watch_turn);
    add_tool("look",
             [](const Json& args, runtime::ToolCtx&) { return Json::object({{"ok", true}, {"result", args}}); });
    // The capture takes the scripted backend before the assignment replaces it, so main-loop
    // requests still reach the script.
    deps.call_backend = [this, steps = deps.call_backend](const gateway::ChatRequest& request) {
      if (request.task_kind == gateway::main_loop_task) return steps(request);
      // Watchers may ask from several threads. The lock is held to the end of the call and so
      // covers replies too, whose lookup can insert an empty entry.
      const auto asked = asked_.lock();
      Strings& messages = (*asked)[request.task_kind];
      messages.push_back(test::thread_text(request));
      const Strings& script = replies[request.task_kind];
      // The message is already stored, so the size is the number of this call: with two replies,
      // calls 1, 2 and 3 take indexes 0, 1 and 1. A kind without replies gets an empty answer.
      return test::says(script.empty() ? "" : script[std::min(messages.size(), script.size()) - 1]);
    };
  }

  /// A turn of that many tool steps and an answer. Every pass ends within the step that started it.
  void work(int steps, const std::string& input = "do it") {
    std::deque<gateway::ChatResult> script;
    for (int step = 0; step < steps; ++step) {
      script.push_back(test::call("look", {{"at", step}}));
      script.back().reply = fmt::format("Remark {}.", step);
    }
    run_in_background("warm-up", [] {}).wait();  // a sanitizer starts its own thread with the first
    // The thread list is taken after the warm-up, so threads that already exist are not mistaken
    // for watchers. Holding each request until the new ones finish means a verdict reaches the
    // same step on every run.
    on_request = [earlier = threads()](size_t) {
      while (watchers_are_busy(earlier)) std::this_thread::sleep_for(1ms);
    };
    run(script, input);
  }

  Strings asked(const std::string& kind) { return (*asked_.lock())[kind]; }
  /// The index of each step whose request is the first to carry a further `block`.
  std::vector<size_t> steps_given(std::string_view block) const {
    std::vector<size_t> steps;
    for (size_t at = 0; at < requests.size(); ++at) {
      // Requests repeat the thread so far, so a block first given at step 5 is in the later ones
      // too. Only a count above the number already noted marks a new one.
      if (count_of(test::thread_text(requests[at]), block) > steps.size()) steps.push_back(at);
    }
    return steps;
  }

  /// By task kind, in order; the last one repeats.
  std::map<std::string, Strings> replies;

 private:
  Locked<std::map<std::string, Strings>> asked_;
};

TEST_F(Watchers, TheCriticNudgesOnScheduleAndTakesUpWhereItLeftOff) {
  replies["critic"] = {R"({"score": 30, "issue": "Rereading files", "suggestion": "Edit"})", R"({"score": 90})"};
  work(10);
  EXPECT_THAT(steps_given("<progress_check score=\"30\">\nIssue: Rereading files\nNext: Edit\n"), ElementsAre(5));
  // The first pass sees four steps, remarks 0 to 3, and its nudge is in request 5. The second
  // starts from the anchor and covers the next four, up to remark 7, without repeating what was
  // judged.
  EXPECT_THAT(asked("critic"), ElementsAre(AllOf(HasSubstr("Remark 3."), Not(HasSubstr("Remark 4."))),
                                           AllOf(HasSubstr("[anchor: earlier action]"), Not(HasSubstr("Remark 3.")),
                                                 HasSubstr("Remark 7."))));
  EXPECT_THAT(asked("intent"), ElementsAre());
}

TEST_F(Watchers, OnlyFailuresInARowSwitchTheCriticOff) {
  set_runtime_config("critic_interval", 1);
  // Two failures, then "{}", which is a readable verdict and resets the count, then three failures
  // in a row: six calls, though the turn has 13 steps.
  replies["critic"] = {"?", "?", "{}", "?"};
  work(13);
  EXPECT_EQ(asked("critic").size(), 6);
  EXPECT_EQ(count_of(shown(), "Progress critic disabled after 3 consecutive failures (parse_error)"), 1);
}

TEST_F(Watchers, ARepeatedIssueIsHeldBackAndThenEscalated) {
  set_runtime_config("critic_interval", 1);
  // Higher than the nine steps of the turn, so the second nudge at step 9 cannot come from waiting
  // the cooldown out.
  set_runtime_config("critic_nudge_cooldown", 10);
  // Worded a little differently from the first issue, yet it must count as the same one and bring
  // no nudge between steps 5 and 9.
  const char* again = R"({"score": 10, "issue": "still runs the same test"})";
  replies["critic"] = {R"({"score": 10, "issue": "Runs the same test"})", again, again, again,
                       R"({"score": 10, "issue": "Ignores the goal"})"};
  work(9);
  EXPECT_THAT(steps_given("<progress_check score"), ElementsAre(5, 9));
  EXPECT_THAT(shown(), HasSubstr("still off track (score 10/100) after repeated corrections — escalated."));
}

TEST_F(Watchers, KeyReportsReachTheUserOnceAndTheAgentNever) {
  set_runtime_config("critic_interval", 1);
  // A progress report is not important enough to show. The last reply repeats on later passes, so
  // the count of one below also proves that a report is not shown twice.
  replies["critic"] = {R"({"user_report": {"kind": "progress", "text": "Going well"}})",
                       R"({"user_report": {"kind": "Blocked", "text": "Needs your **licence**"}})"};
  work(7);
  EXPECT_THAT(shown(), AllOf(HasSubstr("╭─ AUX Blocked · primary · as of "), Not(HasSubstr("Going well"))));
  EXPECT_EQ(count_of(shown(), "│ Needs your licence "), 1);
  EXPECT_THAT(steps_given("licence"), ElementsAre());
}

TEST_F(Watchers, TheAgreedReadingIsPinnedAndPutToWork) {
  set_runtime_config("branch_agents", "*");
  set_runtime_config("split_agents", "*");
  replies = {{"intent", {spec}}, {"intent_compare", {R"({"missing": ["R1"]})"}}};
  work(5, task);
  EXPECT_THAT(asked("intent"), ElementsAre(AllOf(HasSubstr("`branch_path`"), HasSubstr("`split_path`")), testing::_));
  // The reading is pinned in the system prompt from the second request on. The "single" split path
  // brings no guidance block, unlike the branch path.
  EXPECT_THAT(requests[1].system_prompt,
              AllOf(HasSubstr("Approach: Change behaviour → One-off\n  R1. Write CSV"), Not(HasSubstr("Rust")),
                    HasSubstr("<task_branch path=\"Change behaviour → One-off\">"), Not(HasSubstr("<task_split"))));
  EXPECT_THAT(requests[1].message, HasSubstr("Write the export"));
  EXPECT_THAT(steps_given("- Q1: Where is the page?\n</intent_questions>"), ElementsAre(1));
  // A missing requirement without a divergence gives a mild note, not a correction.
  EXPECT_THAT(steps_given("<intent_note>\n- not yet addressed: R1"), ElementsAre(3));
  EXPECT_THAT(asked("critic"), ElementsAre(HasSubstr("R1. Write CSV")));
}

TEST_F(Watchers, AnAgentThatWinsADisputeRevisesTheReading) {
  replies = {{"intent", {spec}},
             {"intent_compare", {scope_error}},
             {"intent_judge", {R"({"verdict": "main_right", "spec_fix": {"drop": ["R1"], "add": [
                 {"text": "Leave the API", "anchor": "keep the old API"}, {"text": "Invented", "anchor": "not said"}]}})"}}};
  work(6, task);
  EXPECT_THAT(steps_given("<intent_correction severity"), ElementsAre(3));
  // The correction is in request 3, so the remark made in reply to it, number 3, is taken as the
  // agent's rebuttal.
  EXPECT_THAT(asked("intent_judge"), ElementsAre(HasSubstr("THE AGENT'S REBUTTAL:\nRemark 3.\n")));
  EXPECT_THAT(steps_given("(now version 2)"), ElementsAre(5));
  // The judge's fix is checked like the first reading: "Invented" quotes words the task lacks and
  // is left out. With the old R1 dropped, the new requirement takes over its id.
  EXPECT_THAT(requests[5].system_prompt,
              HasSubstr("version=\"2\">\nGoal: Export reports\n  R1. Leave the API   (\"keep the old API\")\nThis is"));
  EXPECT_EQ(count_of(shown(), "does not match the request as read"), 1);
}

TEST_F(Watchers, AnUnsettledDisputeGoesToTheUserOrOnByAssumption) {
  // "maybe" is no known verdict, so neither side wins. The first correction is followed by a
  // second challenge at step 5 and by the question for the user at step 7.
  replies = {{"intent", {spec}}, {"intent_compare", {scope_error}}, {"intent_judge", {R"({"verdict": "maybe"})"}}};
  work(8, task);
  EXPECT_THAT(steps_given("<intent_challenge round=\"2\">"), ElementsAre(5));
  EXPECT_THAT(steps_given("before doing more work on this point:\n  Which columns?"), ElementsAre(7));
  EXPECT_EQ(journal_records("intent_resolved").back()["phase"], "escalated");

  // With escalation off the agent is told what to assume instead, so the notice to the user still
  // counts one after both turns.
  set_runtime_config("intent_escalate_to_user", false);
  work(8, task);
  EXPECT_THAT(test::thread_text(requests.back()), HasSubstr("Which columns?\n  Assuming: Export reports"));
  EXPECT_EQ(count_of(shown(), "unresolved after 2 rounds — the agent has been asked to put this to you"), 1);
}

TEST_F(Watchers, AutoPilotSplitsATaskOnceAndLeavesAPlanOnlyForARouter) {
  const std::string typed =
      "Tidy the parser in src/parse.py and the printer in src/print.py " + repeat("carefully ", 5);
  const auto shared = std::make_shared<const runtime::LoopDeps>(deps);
  set_runtime_config("auto_pilot_auto_execute", true);
  // Without its blank entry the first reply holds one subtask, too few for a split, so the
  // heuristic split is used. The second reply is usable as it stands.
  replies[""] = {R"(["only one", " "])", R"(["parser", "printer"])"};
  auto_pilot::prepare_input(typed, {shared});
  EXPECT_EQ(shown(), "[auto-pilot] parallel_hint · 2 subtasks (heuristic)\n");
  // No router is set yet, so no plan may be left waiting, since nothing would pick it up.
  EXPECT_THAT(auto_pilot::take_pending_plan(), ElementsAre());

  engine::seams().route_pending_plan = [](engine::Turn&) { return std::vector<std::pair<std::string, std::string>>(); };
  const std::string input = auto_pilot::prepare_input(typed, {shared});
  EXPECT_THAT(auto_pilot::take_pending_plan(), ElementsAre("parser", "printer"));
  // Taking the plan clears it, so it cannot be run twice.
  EXPECT_THAT(auto_pilot::take_pending_plan(), ElementsAre());

  // The same input already stands in the continued thread, so it comes back unchanged and the
  // model is not asked a third time.
  EXPECT_EQ(auto_pilot::prepare_input(typed, {.deps = shared, .continued = {runtime::Message::user(input)}}), input);
  EXPECT_EQ(asked("").size(), 2);
}

TEST_F(Watchers, TheToolThatTheSplitGuidanceNamesIsOffered) {
  set_runtime_config("split_agents", "*");
  // Makes requests carry a list of allowed tools, which the check below reads without testing that
  // it is there.
  set_runtime_config("dynamic_context", true);
  add_tool("zrn", runtime::ToolResult(Json::object({{"ok", true}})));
  replies = {{"intent", {replace_all(spec, R"(["single"])", R"(["split"])")}}};
  work(2, task);
  const auto offered = [&](size_t step) { return requests[step].allowed_tool_names.value().contains("zrn"); };
  // The first request goes out before the reading exists. From the second on, the guidance names
  // the tool, and it has to stay on offer in later steps as well.
  EXPECT_FALSE(offered(0));
  EXPECT_THAT(requests[1].system_prompt, HasSubstr("Run it with the `zrn` tool."));
  EXPECT_TRUE(offered(1));
  EXPECT_TRUE(offered(2));
}

}  // namespace
}  // namespace qorvane::agents::supervision
